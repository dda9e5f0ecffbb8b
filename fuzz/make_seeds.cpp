// Writes the seed inputs of the fuzz targets: small valid inputs of each format, made with the
// program's own writers, and a few near-valid ones. Usage: make_seeds <corpus folder>; the seeds go
// to <corpus folder>/<target>/. scripts/fuzz --make-seeds runs it on fuzz/corpus.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_store.h"
#include "core/config_scramble.h"
#include "core/data_trailer.h"
#include "core/delta_container.h"
#include "core/metadata_cipher.h"
#include "core/tar_header.h"

namespace {

using namespace kyr::core;
using Bytes = std::vector<uint8_t>;

// Set once by main before any seed function runs; Write joins it with each target's name, so every
// seed lands under <corpus folder>/<target>/.
std::filesystem::path g_root;

// A failure to create the file or to write it leaves the stream in a failed state, and the program
// then stops with status 1 rather than carrying on with a partial corpus.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::filesystem::path folder = g_root / target;
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", (folder / name).c_str());
        std::exit(1);
    }
}

Bytes FromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each character becomes two bytes, the character and then a zero, so "ab" gives 61 00 62 00.
Bytes Utf16Le(std::string_view ascii) {
    Bytes out;
    for (char c : ascii) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// ---- tar ----------------------------------------------------------------------------------------

void AppendMember(Bytes& tar, std::string_view name, std::string_view data) {
    // The same name goes in as both arguments and the modification time is fixed. The returned
    // string is inserted whole, however many records it holds.
    const std::string headers = BuildTarMemberHeaders(name, name, data.size(), 1700000000);
    tar.insert(tar.end(), headers.begin(), headers.end());
    tar.insert(tar.end(), data.begin(), data.end());
    // The outer modulo turns a full record of padding into none: a data size that is an exact
    // multiple of the record size, including an empty member, gets no padding, while five bytes
    // get the record size minus five.
    tar.resize(tar.size() + (kTarRecordSize - data.size() % kTarRecordSize) % kTarRecordSize, 0);
}

// Writes exactly one header record with the type flag given, so the seeds can place pax ('x'), GNU
// long-name ('L') and folder ('5') records by hand.
void AppendHeader(Bytes& tar, std::string_view name, std::string_view data, char type) {
    uint8_t record[kTarRecordSize];
    BuildTarHeader(record, name, data.size(), 1700000000, type);
    tar.insert(tar.end(), record, record + kTarRecordSize);
    tar.insert(tar.end(), data.begin(), data.end());
    tar.resize(tar.size() + (kTarRecordSize - data.size() % kTarRecordSize) % kTarRecordSize, 0);
}

// Two zero records mark the end of the archive.
void End(Bytes& tar) { tar.resize(tar.size() + 2 * kTarRecordSize, 0); }

void TarSeeds() {
    const std::string target = "tar_header_fuzz";
    Bytes plain;
    AppendMember(plain, "case/notes.txt", "hello");
    AppendMember(plain, "empty.log", "");
    End(plain);
    Write(target, "two-members.tar", plain);

    Bytes pax;
    AppendMember(pax, std::string(60, 'd') + "/" + std::string(60, 'f') + ".txt", "long");
    End(pax);
    Write(target, "pax-path.tar", pax);

    // A pax size record overrides the header's size field.
    Bytes paxSize;
    // The 'x' record carries a size of 3 while the member's own header that follows says 0, so
    // only the pax value accounts for the three data bytes appended below.
    AppendHeader(paxSize, "PaxHeader/x", PaxRecord("size", "3"), 'x');
    AppendHeader(paxSize, "x", "", '0');
    paxSize.insert(paxSize.end(), {'a', 'b', 'c'});
    // Pads the three data bytes out to one full record.
    paxSize.resize(paxSize.size() + kTarRecordSize - 3, 0);
    End(paxSize);
    Write(target, "pax-size.tar", paxSize);

    Bytes gnu;
    // The long-name record carries 120 name characters plus a NUL, and names the member that
    // follows it.
    AppendHeader(gnu, "././@LongLink", std::string(120, 'n') + '\0', 'L');
    AppendHeader(gnu, "nnnn", "x", '0');
    AppendHeader(gnu, "folder/", "", '5');
    End(gnu);
    Write(target, "gnu-longname-folder.tar", gnu);

    // The prefix field, and a stream cut inside a member.
    Bytes prefix;
    AppendMember(prefix, "name", "data");
    // Offset 345 is the ustar prefix field. Changing it invalidates the header checksum, so the
    // checksum field at 148 is first filled with eight spaces, as the sum requires. It is then
    // overwritten with six octal digits and the NUL that snprintf adds, leaving the eighth byte a
    // space.
    std::memcpy(prefix.data() + 345, "some/prefix", 11);
    uint8_t* header = prefix.data();
    std::memset(header + 148, ' ', 8);
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", static_cast<unsigned>(TarChecksum(header)));
    std::memcpy(header + 148, checksum, 7);
    // Keeps the header record and only the first two data bytes, so the stream ends inside the
    // member.
    prefix.resize(kTarRecordSize + 2);
    Write(target, "prefix-truncated.tar", prefix);

    // Bare pax records with no tar header around them.
    Write(target, "pax-records",
          FromText(PaxRecord("path", "a/b") + PaxRecord("size", "12") + PaxRecord("mtime", "1")));
    // The same streams as the gzip layer carries them.
    Write(target, "two-members.tgz", GzipCompress(plain.data(), plain.size()));
    Write(target, "pax-path.tgz", GzipCompress(pax.data(), pax.size()));
}

// ---- client store -------------------------------------------------------------------------------

void StoreSeeds() {
    const std::string target = "client_store_fuzz";
    const std::string config = "<config><caseid>1</caseid></config>";
    const std::string script = "[Files]\r\n%WINDIR%\\setupact.log\r\n";
    // The third entry has no data, which gives an entry of size zero.
    std::vector<StoreInput> inputs = {
        {u"generalconfig.xml", reinterpret_cast<const uint8_t*>(config.data()), config.size()},
        {u"Core.txt", reinterpret_cast<const uint8_t*>(script.data()), script.size()},
        {u"empty", nullptr, 0},
    };
    Bytes image;
    std::string error;
    if (!BuildStoreImage(inputs, image, error)) {
        std::fprintf(stderr, "make_seeds: %s\n", error.c_str());
        std::exit(1);
    }
    Write(target, "store.bin", image);
    Write(target, "store.gz", GzipCompress(image.data(), image.size()));
    // An entry reaching one byte past the data area.
    Bytes past = image;
    // Counts back from the four-byte count at the image's end to the start of the last entry
    // record, then changes its byte 128.
    past[past.size() - 4 - kStoreEntryBytes + 128] += 1;
    Write(target, "entry-past-data.bin", past);
}

// ---- data trailer, delta container, cipher, configuration ---------------------------------------

void TrailerSeeds() {
    const std::string target = "data_trailer_fuzz";
    Bytes file = FromText("MZ..program..");
    const Bytes block = FromText("<config/>");
    // The block starts where the program bytes end, at 13; with the 9-byte block the trailer
    // records start 13 and size 9.
    const size_t start = file.size();
    file.insert(file.end(), block.begin(), block.end());
    const auto trailer = BuildDataTrailer(start, block.size());
    file.insert(file.end(), trailer->begin(), trailer->end());
    Write(target, "block.bin", file);

    // Fields ended by NUL rather than spaces, and a size that does not fit.
    Bytes nul(40, 0);
    std::memcpy(nul.data(), "<bs>0</bs>", 10);
    std::memcpy(nul.data() + 20, "<ds>99</ds>", 11);
    Write(target, "nul-padded-too-large.bin", nul);
}

void DeltaSeeds() {
    const std::string target = "delta_container_fuzz";
    Write(target, "script.bin", EncodeDeltaContainer(FromText("[Registry]\r\nHKLM\\Software\\Vendor\r\n"), 7));
    Write(target, "empty.bin", EncodeDeltaContainer({}, 0));
    // Asks the target to seal it (byte 4, bit 0) under a payload limit of 16 bytes (byte 5).
    Bytes sealed = EncodeDeltaContainer(FromText("a longer payload than sixteen bytes"), 1);
    // With byte 4 bit 0 set, the target seals the container; byte 5 limits the payload to 16. This
    // 35-byte payload is over that limit, so the target must report kDeltaTooLarge.
    sealed[4] = 1;
    sealed[5] = 0x80 | 16;
    Write(target, "seal-limited.bin", sealed);
}

void CipherSeeds() {
    const std::string target = "metadata_cipher_fuzz";
    const Bytes metadata = Utf16Le("<metadata><filelistchecksum>123</filelistchecksum></metadata>");
    // Byte 0: key length (0: the default key), byte 1: rounds.
    Bytes withDefault = {0, 1};
    const Bytes cipher = MetadataCipher::Encipher(metadata);
    withDefault.insert(withDefault.end(), cipher.begin(), cipher.end());
    Write(target, "default-key.bin", withDefault);

    // The target takes data[0] % 48 as the key length, so this seed carries the whole key only
    // while the key is shorter than 48 bytes. The bytes after it are plain text that the target
    // deciphers as cipher text.
    const std::string key(kDeltaKey);
    Bytes withKey = {static_cast<uint8_t>(key.size()), 2};
    withKey.insert(withKey.end(), key.begin(), key.end());
    const Bytes text = FromText("two rounds");
    withKey.insert(withKey.end(), text.begin(), text.end());
    Write(target, "delta-key-two-rounds.bin", withKey);
}

void ConfigSeeds() {
    const std::string target = "config_scramble_fuzz";
    const std::u16string text = u"<config><caseid>1</caseid><ishttps>1</ishttps></config>";
    Write(target, "scrambled.bin", ScrambleConfigText(text));
    // After the FF FE mark, the target expects (size - 2) / 2 text units, so the odd byte appended
    // below is dropped.
    Bytes marked = {0xFF, 0xFE};
    const Bytes plain = Utf16Le("<config/>");
    marked.insert(marked.end(), plain.begin(), plain.end());
    marked.push_back('x');  // an odd last byte
    Write(target, "marked-odd.bin", marked);
}

void XmlSeeds() {
    const std::string target = "flat_xml_fuzz";
    // Covers the XML declaration, a nested element with an attribute, CDATA holding markup
    // characters, a hexadecimal character reference and an entity.
    Write(target, "metadata.xml",
          FromText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata>\n  <caseid>4711</caseid>\n"
                   "  <filelistchecksum>305419896</filelistchecksum>\n  <products>\n"
                   "    <product techsupport=\"1\">Endpoint Protection</product>\n  </products>\n"
                   "  <comment><![CDATA[a < b & c]]></comment>\n  <user>M&#xFC;ller &amp; Co</user>\n"
                   "</metadata>\n"));
    // Starts with a UTF-8 byte order mark and a comment, and has a quoted attribute value
    // containing '>' and an empty element.
    Write(target, "config.xml",
          FromText("\xEF\xBB\xBF<!-- case -->\n<config>\n  <ishttps>1</ishttps>\n  <caseid>1</caseid>\n"
                   "  <uploadserver a='x>y'>support.example</uploadserver>\n  <empty/>\n</config>\n"));
    // A config record nested inside configupdate, so one root holds another's tags.
    Write(target, "configupdate.xml",
          FromText("<configupdate><version>2</version><config><caseid>9</caseid></config></configupdate>"));
    // Ends before the closing tags, just after two references.
    Write(target, "unclosed.xml", FromText("<metadata><caseid>1</caseid><x>&#65;&lt;"));
}

}  // namespace

// A wrong argument count exits with 2, while a failing seed exits with 1 from Write or StoreSeeds.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
        return 2;
    }
    g_root = argv[1];
    TarSeeds();
    StoreSeeds();
    TrailerSeeds();
    DeltaSeeds();
    CipherSeeds();
    ConfigSeeds();
    XmlSeeds();
    return 0;
}
