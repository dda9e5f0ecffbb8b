#pragma once
// Result archives for the server tests (tests/support/result_archive.h), and files to hold them.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/result_archive.h"

namespace kyr::testing {

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A fresh folder under the system's temporary folder; removed by the destructor.
class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/tmp/kyrserver-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made) m_path = made;
    }
    ~ScratchFolder() {
        if (!m_path.empty()) std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace kyr::testing
