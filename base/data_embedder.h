#pragma once
// The data block appended to a program file (layout in core/data_trailer.h): the configuration of
// a case, a delta script of the extractor program, the data handed over by a self-update.
#include <string>

namespace kyr {

class CDataEmbedder {
public:
    // Copies the data block appended to sourcePath into targetPath (created or replaced). False,
    // with a log line for the failures of reading and writing, when the file cannot be read, has
    // no valid trailer, or the copy is incomplete; an incomplete target is deleted.
    static bool RetriveData(const std::wstring& sourcePath, const std::wstring& targetPath);
};

}  // namespace kyr
