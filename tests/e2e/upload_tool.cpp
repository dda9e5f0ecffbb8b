// Windows side of the HTTPS upload test (tests/e2e/upload_https.sh):
//
//   upload_e2e trust <cert.der>        adds a test authority to the machine's trusted roots
//   upload_e2e untrust <cert.der>      removes it again
//   upload_e2e untrust-named <prefix>  removes every trusted root whose name begins with prefix
//   upload_e2e make-archive <path.tgz> <noise bytes>   writes a result archive that validates
//   upload_e2e upload <archive> <host:port> <url> <case> <guid> <https 0|1> [options]
//       --stop-after <n>           cancels the upload after n chunks
//       --hold-after <n> <folder>  after n chunks creates <folder>\held, then waits (at most two
//                                  minutes) until <folder>\go exists before the upload goes on
//       --pauses <ms>[,<ms>...]    the pauses between attempts in place of the program's own
//     Chunks are counted by the upload's stop checks, which come after every chunk (and, once an
//     attempt broke off, throughout the pause that follows).
//   upload_e2e validate <host:port> <number>     asks whether a service request exists
//   upload_e2e delta-expired <host:port> <id>    asks whether a delta script has expired
//   upload_e2e image-checksum <file>             prints the checksum a tool server publishes
//   upload_e2e fetch-tool <cache folder\> <entry> prepares a script's tool entry, prints its command
//                                               line, or why the tool was refused (exit 1)
//
// The two questions print "true" or "false" and the error code, and exit 0 for true, 1 for false.
//
// The authority goes into the test machine's store, never into the client: the client only ever
// trusts what the machine trusts. Exit code 0 on success, 1 on failure, 2 for a wrong command line.
#include <windows.h>
#include <wincrypt.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/upload_archive_steps.h"
#include "base/general_config.h"
#include "base/log.h"
#include "core/crc32.h"
#include "core/metadata_cipher.h"
#include "core/tar_header.h"
#include "collect/tool_download.h"
#include "net/https_tool_fetcher.h"
#include "net/service_request.h"
#include "net/upload.h"
#include "result/result_creator.h"
#include "win/com.h"
#include "win/fs.h"
#include "win/text.h"

using namespace kyr;

namespace {

HCERTSTORE OpenMachineRoot() {
    return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
}

// The store API of the test machine does not always persist a deletion from the machine's roots;
// the certificate's registry key (named by its SHA-1 hash) is removed directly as well.
bool DeleteRootKey(PCCERT_CONTEXT cert) {
    BYTE hash[20];
    DWORD hashBytes = sizeof(hash);
    if (!::CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &hashBytes)) return false;
    std::wstring key = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
    for (DWORD i = 0; i < hashBytes; ++i) key += Format(L"%02X", hash[i]);
    bool gone = false;
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        LSTATUS status = ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), view, 0);
        gone = gone || status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    }
    return gone;
}

int Trust(const std::wstring& derPath, bool add) {
    auto bytes = ReadWholeFile(derPath);
    if (!bytes || bytes->empty()) return 1;
    HCERTSTORE store = OpenMachineRoot();
    if (!store) return 1;
    bool ok = false;
    if (add) {
        ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes->data(),
                                                static_cast<DWORD>(bytes->size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                nullptr) != FALSE;
    } else {
        // Found by its SHA-1 hash; deleting frees the found context.
        PCCERT_CONTEXT wanted =
            ::CertCreateCertificateContext(X509_ASN_ENCODING, bytes->data(), static_cast<DWORD>(bytes->size()));
        BYTE hash[20];
        DWORD hashBytes = sizeof(hash);
        if (wanted && ::CertGetCertificateContextProperty(wanted, CERT_SHA1_HASH_PROP_ID, hash, &hashBytes)) {
            CRYPT_HASH_BLOB blob{hashBytes, hash};
            PCCERT_CONTEXT found =
                ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
            ok = found && ::CertDeleteCertificateFromStore(found) != FALSE;
            ok = DeleteRootKey(wanted) && ok;
        }
        if (wanted) ::CertFreeCertificateContext(wanted);
    }
    ::CertCloseStore(store, 0);
    return ok ? 0 : 1;
}

// Removes every trusted root whose name begins with the given text (left behind by a run that was
// killed before it could clean up). Prints how many went.
int UntrustNamed(const std::wstring& prefix) {
    HCERTSTORE store = OpenMachineRoot();
    if (!store) return 1;
    std::vector<PCCERT_CONTEXT> doomed;
    for (PCCERT_CONTEXT cert = nullptr; (cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr;) {
        wchar_t name[256] = {};
        ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
        if (std::wstring(name).rfind(prefix, 0) == 0) doomed.push_back(::CertDuplicateCertificateContext(cert));
    }
    int removed = 0;
    for (PCCERT_CONTEXT cert : doomed) {
        bool keyGone = DeleteRootKey(cert);
        removed += ::CertDeleteCertificateFromStore(cert) && keyGone ? 1 : 0;
    }
    ::CertCloseStore(store, 0);
    std::printf("%d\n", removed);
    return removed == static_cast<int>(doomed.size()) ? 0 : 1;
}

uint32_t Crc(const std::string& bytes) { return core::Crc32(bytes.data(), bytes.size()); }

std::string TarMember(const std::wstring& name, const std::string& data) {
    std::wstring tarName = name;
    std::replace(tarName.begin(), tarName.end(), L'\\', L'/');
    std::string out = core::BuildTarMemberHeaders(WideToAnsi(tarName, CP_THREAD_ACP), WideToUtf8(tarName),
                                                  data.size(), 1700000000);
    out += data;
    out.append((512 - data.size() % 512) % 512, '\0');
    return out;
}

int MakeArchive(const std::wstring& path, size_t noiseBytes) {
    std::string noise(noiseBytes, '\0');
    uint32_t seed = 77;
    for (char& c : noise) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    const std::wstring member = L"E2E\\noise.bin";
    std::string list = kFileListHeader;
    list += WideToAnsi(FileListLine(Crc(noise), member, L"C:\\noise.bin", noise.size(), L"01/02/2024 03:04:05",
                                    L"01/02/2024 03:04:05"),
                       CP_THREAD_ACP);
    MetadataRecord record;
    record.machinename = L"VM";
    record.executiontime = L"12/12/2026 10:00:00";
    record.filelistchecksum = Crc(list);
    const std::wstring text = record.ToXml();
    std::vector<uint8_t> plain(reinterpret_cast<const uint8_t*>(text.data()),
                               reinterpret_cast<const uint8_t*>(text.data() + text.size()));
    std::vector<uint8_t> metadata = core::MetadataCipher::Encipher(plain, {});
    std::string tar = TarMember(member, noise) + TarMember(L"FileList.csv", list) +
                      TarMember(L"Metadata.xml", std::string(metadata.begin(), metadata.end()));
    tar.append(1024, '\0');
    gzFile file = gzopen_w(path.c_str(), "wb");
    if (!file) return 1;
    bool ok = gzwrite(file, tar.data(), static_cast<unsigned>(tar.size())) == static_cast<int>(tar.size());
    return gzclose(file) == Z_OK && ok ? 0 : 1;
}

int Upload(int argc, wchar_t** argv) {
    GeneralConfig config;
    const std::wstring archive = argv[2];
    config.uploadserver = argv[3];
    config.uploadurl = argv[4];
    config.caseid = argv[5];
    config.caseguid = argv[6];
    config.ishttps = _wtoi(argv[7]);
    config.KYRExeType = 1;
    int stopAfter = -1;
    int holdAfter = -1;
    std::wstring holdFolder;
    for (int i = 8; i < argc; ++i) {
        const std::wstring option = argv[i];
        if (option == L"--stop-after" && i + 1 < argc) {
            stopAfter = _wtoi(argv[++i]);
        } else if (option == L"--hold-after" && i + 2 < argc) {
            holdAfter = _wtoi(argv[++i]);
            holdFolder = argv[++i];
            if (!holdFolder.empty() && holdFolder.back() != L'\\') holdFolder += L'\\';
        } else if (option == L"--pauses" && i + 1 < argc) {
            std::vector<DWORD> pauses;
            std::wstring list = argv[++i];
            for (size_t start = 0; start <= list.size();) {
                size_t comma = list.find(L',', start);
                if (comma == std::wstring::npos) comma = list.size();
                pauses.push_back(static_cast<DWORD>(_wtoi(list.substr(start, comma - start).c_str())));
                start = comma + 1;
            }
            SetUploadRetryPausesForTesting(pauses);
        } else {
            return 2;
        }
    }
    SetUploadArchiveSteps(ResultArchiveSteps());
    int checks = 0;
    bool ok = UploadResultFromCommandLine(archive, config, nullptr, [&]() {
        ++checks;
        if (checks == holdAfter) {
            WriteWholeFile(holdFolder + L"held", "", 0);
            for (int waited = 0; waited < 1200 && !FileExists(holdFolder + L"go"); ++waited) ::Sleep(100);
        }
        return checks == stopAfter;
    });
    return ok ? 0 : 1;
}

int Question(bool answer, DWORD errorCode) {
    std::printf("%s %u\n", answer ? "true" : "false", static_cast<unsigned>(errorCode));
    return answer ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ScopedCoInit com;
    SetLogFileName(L"WebKYRClient-upload-e2e.log");
    SetLogMask(kNormalLogMask);
    if (argc < 3) return 2;
    const std::wstring command = argv[1];
    if (command == L"trust") return Trust(argv[2], true);
    if (command == L"untrust") return Trust(argv[2], false);
    if (command == L"untrust-named") return UntrustNamed(argv[2]);
    if (command == L"make-archive" && argc >= 4) return MakeArchive(argv[2], static_cast<size_t>(_wtoi(argv[3])));
    if (command == L"upload" && argc >= 8) return Upload(argc, argv);
    if (command == L"image-checksum") {
        std::optional<DWORD> checksum = ComputeImageChecksum(argv[2]);
        if (!checksum) return 1;
        std::printf("%lu\n", static_cast<unsigned long>(*checksum));
        return 0;
    }
    if (command == L"fetch-tool" && argc >= 4) {
        std::wstring commandLine, refusal;
        CHttpsToolFetcher httpsFetcher;
        if (!PrepareTool(argv[3], argv[2], httpsFetcher, commandLine, &refusal)) {
            std::printf("%s\n", WideToUtf8(refusal).c_str());
            return 1;
        }
        std::printf("%s\n", WideToUtf8(commandLine).c_str());
        return 0;
    }
    DWORD errorCode = 0;
    if (command == L"validate" && argc >= 4) {
        bool valid = IsServiceRequestValid(argv[2], kServiceRequestValidatePath, argv[3], errorCode);
        return Question(valid, errorCode);
    }
    if (command == L"delta-expired" && argc >= 4) {
        bool expired = CWebKYRClientHelper::IsDeltaScriptExpired(argv[2], kDeltaScriptExpiredPath, errorCode, argv[3]);
        return Question(expired, errorCode);
    }
    return 2;
}
