#pragma once
// The collector of Files entries: finds the files a specification names (see file_finder.h) and
// registers each with the result creator under the entry's label as archive folder. Nothing is
// copied here: the creator reads the files into the archive when the run ends.
//
// A target beginning with "64" is searched in the 64-bit view, and its files are registered with
// the "64" prefix so that the creator reads them in that view too.
#include <functional>
#include <string>

#include "collect/collection_base.h"

namespace kyr {

class CKYRFileCollect : public CKYRCollectionBase {
public:
    using RegisterFileFunction = std::function<void(const std::wstring& sourcePath, const std::wstring& archiveFolder)>;

    // Always true once files could be registered: finding nothing is not a failure, and a
    // cancelled run stops registering and is wound down by the engine. False only when no
    // registration target was given.
    bool Collect(const std::wstring& target, const std::wstring& label) override;

    // Where found files go (the engine hands in the result creator's RegisterFile).
    RegisterFileFunction registerFile;
};

}  // namespace kyr
