// kyrstore: makes and inspects the data a client program carries (Linux side of packaging).
//
//   kyrstore pack [--add <file>]... <folder> <store.gz>
//       Packs every regular file of the folder (not its subfolders), sorted by name, plus each
//       --add file, into a gzip-compressed client data store. Names must be plain file names of
//       at most 63 characters, unique without regard to case.
//   kyrstore list <store>                 name, size and offset of every entry (tab-separated)
//   kyrstore extract <store> <entry> <out-file>
//       <store> may be the gzip stream or the decompressed store file.
//   kyrstore embed-config <program-file> <generalconfig.xml>
//       Appends the configuration, scrambled, as the program's data block with its 40-byte
//       trailer. A block appended by an earlier embed-config is replaced, not stacked. Stamp the
//       store resource (kyrstamp) before this: rewriting the resources drops the block.
//   kyrstore show-config <program-file>   prints the embedded configuration as UTF-8
//
// Exit codes: 0 success, 1 bad input or I/O failure, 2 usage error.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/client_store.h"
#include "core/config_scramble.h"
#include "core/data_trailer.h"
#include "tools/kyrstore/utf.h"

namespace fs = std::filesystem;
using kyr::core::StoreEntry;

namespace {

// A failure worth one line on stderr and exit code 1.
struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Printed to stderr with exit code 2 whenever a command gets the wrong number of arguments, and to
// stdout with exit code 0 for help.
constexpr const char* kUsage =
    "usage:\n"
    "  kyrstore pack [--add <file>]... <folder> <store.gz>\n"
    "  kyrstore list <store>\n"
    "  kyrstore extract <store> <entry> <out-file>\n"
    "  kyrstore embed-config <program-file> <generalconfig.xml>\n"
    "  kyrstore show-config <program-file>\n";

// Returns the whole file as bytes or throws ToolError. The regular-file check turns a missing path
// or a folder into a clear message before the stream is opened. After reading, only bad() counts
// as failure, because reaching end of file is how the iterator copy stops.
std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw ToolError(path.string() + ": not a readable file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError(path.string() + ": cannot open");
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw ToolError(path.string() + ": read error");
    return data;
}

// Writes next to the target and renames over it, so a failure never leaves half a file.
void WriteFileAtomically(const fs::path& path, const uint8_t* data, size_t bytes) {
    // The temporary file sits in the target's own folder with a suffix added (out.gz becomes
    // out.gz.kyrstore-tmp), so the final rename stays on one file system.
    fs::path temp = path;
    temp += ".kyrstore-tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) throw ToolError(temp.string() + ": cannot create");
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(bytes));
        // Closing before the check makes a failed flush of buffered bytes count as a write error
        // too.
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            throw ToolError(temp.string() + ": write error");
        }
    }
    std::error_code ec;
    // Gives the new file the mode bits of the file it replaces, so rewriting a program in place
    // keeps it executable. Errors here are ignored and the rename still goes ahead.
    if (fs::exists(path, ec)) fs::permissions(temp, fs::status(path, ec).permissions(), ec);
    fs::rename(temp, path, ec);
    // On any rename failure the temporary copy is removed and the old target is left as it was.
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw ToolError(path.string() + ": cannot replace: " + ec.message());
    }
}

// Turns a file's last path component into its store entry name, checked in this order: encoding,
// then length, then allowed characters. The length is counted in UTF-16 units after conversion,
// not in UTF-8 bytes, so a name with accented letters may take more bytes than the limit and still
// pass.
std::u16string StoreNameOf(const fs::path& file) {
    const std::string name = file.filename().string();
    std::optional<std::u16string> wide = kyrstore::Utf8ToUtf16(name);
    if (!wide) throw ToolError(file.string() + ": the file name is not valid UTF-8");
    if (wide->size() > kyr::core::kStoreNameMaxChars) {
        throw ToolError(file.string() + ": the name has " + std::to_string(wide->size()) +
                        " characters; a store entry name has at most 63");
    }
    if (!kyr::core::IsPlainStoreFileName(*wide)) {
        throw ToolError(file.string() + ": \"" + name +
                        "\" cannot be a store entry name (no \\ / : * ? \" < > |, control characters, "
                        "dot-only or device names)");
    }
    return *wide;
}

// The store image of a file that holds either the gzip stream or the decompressed store.
std::vector<uint8_t> LoadStoreImage(const fs::path& path, std::vector<StoreEntry>& entries) {
    std::vector<uint8_t> bytes = ReadFile(path);
    std::string error;
    // Decompresses only when the bytes start like a gzip stream. Anything else is parsed as an
    // already decompressed store, so one command accepts both forms.
    if (kyr::core::LooksLikeGzip(bytes.data(), bytes.size())) {
        std::vector<uint8_t> image;
        if (!kyr::core::GzipDecompress(bytes.data(), bytes.size(), image, error)) throw ToolError(path.string() + ": " + error);
        bytes = std::move(image);
    }
    if (!kyr::core::ParseStoreImage(bytes.data(), bytes.size(), entries, error)) {
        throw ToolError(path.string() + ": not a valid client data store: " + error);
    }
    // The decompressed image is returned because every entry offset refers to it, not to the gzip
    // bytes.
    return bytes;
}

int Pack(const std::vector<std::string>& args) {
    std::vector<fs::path> extras;
    std::vector<std::string> positional;
    // --add may appear anywhere and consumes the argument after it. Every other argument is
    // positional, and exactly two (folder, output) must remain.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--add") {
            if (i + 1 >= args.size()) throw ToolError("--add needs a file");
            extras.emplace_back(args[++i]);
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const fs::path folder = positional[0];
    const fs::path output = positional[1];
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw ToolError(folder.string() + ": not a folder");

    std::vector<fs::path> files;
    // With an error code, a folder that cannot be opened gives an empty loop and sets ec, which is
    // checked just after.
    for (const fs::directory_entry& item : fs::directory_iterator(folder, ec)) {
        if (item.is_regular_file(ec)) files.push_back(item.path());
    }
    if (ec) throw ToolError(folder.string() + ": cannot list: " + ec.message());
    for (const fs::path& extra : extras) {
        if (!fs::is_regular_file(extra, ec)) throw ToolError(extra.string() + ": --add needs a regular file");
        files.push_back(extra);
    }
    // Sorting compares file names byte by byte, so upper-case names come before lower-case ones,
    // and --add files are merged into the same order. The same inputs therefore always give the
    // same entry order.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    // Checked after the --add files are counted, so an empty folder with an --add file still
    // packs.
    if (files.empty()) throw ToolError(folder.string() + ": no files to pack");

    // Each StoreInput points into a buffer held in contents, so contents must stay alive until
    // BuildStoreImage has copied the data.
    std::vector<std::vector<uint8_t>> contents;
    std::vector<kyr::core::StoreInput> inputs;
    contents.reserve(files.size());
    for (const fs::path& file : files) {
        std::u16string name = StoreNameOf(file);
        // inputs[i] and files[i] name the same file because both are filled in the same order and
        // a clash stops the loop at once. This lets the message name the earlier file.
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (kyr::core::StoreNamesEqual(inputs[i].name, name)) {
                throw ToolError(file.string() + ": same name as " + files[i].string() +
                                " (the client looks names up without regard to case)");
            }
        }
        contents.push_back(ReadFile(file));
        inputs.push_back({std::move(name), contents.back().data(), contents.back().size()});
    }
    std::vector<uint8_t> image;
    std::string error;
    if (!kyr::core::BuildStoreImage(inputs, image, error)) throw ToolError(error);
    std::vector<uint8_t> gz = kyr::core::GzipCompress(image.data(), image.size());
    if (gz.empty()) throw ToolError("compression failed");
    WriteFileAtomically(output, gz.data(), gz.size());
    std::printf("packed %zu entries (%zu bytes, %zu compressed) into %s\n", inputs.size(), image.size(), gz.size(),
                output.string().c_str());
    return 0;
}

// Prints one tab-separated line per entry. The offset is into the decompressed store, even when
// the gzip form was given.
int List(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::vector<StoreEntry> entries;
    LoadStoreImage(args[0], entries);
    for (const StoreEntry& entry : entries) {
        std::printf("%s\t%u\t%u\n", kyrstore::Utf16ToUtf8(entry.name).c_str(), entry.size, entry.offset);
    }
    return 0;
}

int Extract(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::vector<StoreEntry> entries;
    std::vector<uint8_t> image = LoadStoreImage(args[0], entries);
    // A name that is not valid UTF-8 cannot match any entry and is reported like a missing one.
    std::optional<std::u16string> name = kyrstore::Utf8ToUtf16(args[1]);
    const StoreEntry* entry = name ? kyr::core::FindStoreEntry(entries, *name) : nullptr;
    if (!entry) throw ToolError(args[0] + ": no entry \"" + args[1] + "\"");
    // The entry's bytes are the slice of the decompressed image that starts at its offset and is
    // size bytes long.
    WriteFileAtomically(args[2], image.data() + entry->offset, entry->size);
    std::printf("extracted %s (%u bytes) to %s\n", kyrstore::Utf16ToUtf8(entry->name).c_str(), entry->size, args[2].c_str());
    return 0;
}

// Where the program's own bytes end: before a block appended by an earlier embed-config, or at
// the end of the file. A trailer that does not describe a block just before it was not made here.
size_t ProgramLengthWithoutBlock(const std::vector<uint8_t>& program, const std::string& path) {
    // A file shorter than a trailer cannot carry one, so all of it is program.
    if (program.size() < kyr::core::kDataTrailerBytes) return program.size();
    std::string error;
    const uint8_t* trailer = program.data() + program.size() - kyr::core::kDataTrailerBytes;
    std::optional<kyr::core::DataBlock> block = kyr::core::ParseDataTrailer(trailer, program.size(), error);
    if (!block) return program.size();
    // Example: a 1000-byte program with a 200-byte block and a 40-byte trailer is 1240 bytes, and
    // 1000 + 200 + 40 = 1240, so 1000 is returned. A parsed trailer that fails this sum stops the
    // command rather than cutting the file at a guessed place.
    if (block->start + block->size + kyr::core::kDataTrailerBytes != program.size()) {
        throw ToolError(path + ": carries a data trailer whose block does not end at the trailer; not replacing it");
    }
    return static_cast<size_t>(block->start);
}

int EmbedConfig(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string programPath = args[0];
    std::vector<uint8_t> program = ReadFile(programPath);
    std::string error;
    std::optional<std::u16string> text = kyrstore::DecodeTextFile(ReadFile(args[1]), error);
    if (!text) throw ToolError(args[1] + ": " + error);
    // Text made only of spaces, tabs and line breaks is rejected; a missing <config> element only
    // draws a warning.
    if (text->find_first_not_of(u" \t\r\n") == std::u16string::npos) throw ToolError(args[1] + ": the file is empty");
    if (text->find(u"<config") == std::u16string::npos) {
        std::fprintf(stderr, "kyrstore: warning: %s has no <config> element\n", args[1].c_str());
    }

    const size_t start = ProgramLengthWithoutBlock(program, programPath);
    const bool replaced = start != program.size();
    std::vector<uint8_t> data = kyr::core::ScrambleConfigText(*text);
    auto trailer = kyr::core::BuildDataTrailer(start, data.size());
    // BuildDataTrailer gives no trailer when the offset or size does not fit its fields.
    if (!trailer) throw ToolError(programPath + ": too large for a data trailer");
    // Truncating to start drops an earlier block and its trailer, so repeated runs replace the
    // configuration instead of stacking copies. The scrambled text and the trailer that records
    // its start and length are appended after it.
    program.resize(start);
    program.insert(program.end(), data.begin(), data.end());
    program.insert(program.end(), trailer->begin(), trailer->end());
    WriteFileAtomically(programPath, program.data(), program.size());
    std::printf("%s the configuration (%zu characters) %s %s at offset %zu\n", replaced ? "replaced" : "embedded",
                text->size(), replaced ? "in" : "into", programPath.c_str(), start);
    return 0;
}

int ShowConfig(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::vector<uint8_t> program = ReadFile(args[0]);
    // Unlike embed-config, a missing or unreadable trailer is an error here, since there is
    // nothing to show.
    if (program.size() < kyr::core::kDataTrailerBytes) throw ToolError(args[0] + ": no data block (file too short)");
    std::string error;
    std::optional<kyr::core::DataBlock> block = kyr::core::ParseDataTrailer(
        program.data() + program.size() - kyr::core::kDataTrailerBytes, program.size(), error);
    if (!block) throw ToolError(args[0] + ": no data block: " + error);
    std::u16string text = kyr::core::UnscrambleConfigBytes(program.data() + block->start, static_cast<size_t>(block->size));
    std::string utf8 = kyrstore::Utf16ToUtf8(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    // Adds a final newline only when the text lacks one, so the shell prompt starts on its own
    // line.
    if (!utf8.empty() && utf8.back() != '\n') std::fputc('\n', stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    // Each command returns its own exit code. ToolError carries the expected failures, and any
    // other standard exception, such as a filesystem error thrown while iterating a folder, is
    // reported the same way with exit code 1.
    try {
        if (command == "pack") return Pack(args);
        if (command == "list") return List(args);
        if (command == "extract") return Extract(args);
        if (command == "embed-config") return EmbedConfig(args);
        if (command == "show-config") return ShowConfig(args);
        if (command == "-h" || command == "--help" || command == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "kyrstore: unknown command \"%s\"\n%s", command.c_str(), kUsage);
        return 2;
    } catch (const ToolError& e) {
        std::fprintf(stderr, "kyrstore: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kyrstore: %s\n", e.what());
        return 1;
    }
}
