#pragma once
// The result layer's metadata reader, archive check and packer, given to the uploads of net/.
#include "net/upload.h"

namespace kyr {

// Reads the metadata record with ReadResultMetadata, validates with CKYRValidator, packs with
// CSimpleTgz (each file at the archive's top level).
UploadArchiveSteps ResultArchiveSteps();

}  // namespace kyr
