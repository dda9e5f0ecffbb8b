#pragma once
// The result creator: turns a finished collection run into the result archive.
//
// During the run, collectors register the files that go into the archive (RegisterFile), each
// under a name that is unique inside the archive. At the end, CreateResult adds the files of the
// result folder, drives the archive writer (this object is its CCompressCallback: every file
// written gets a CRC-32 and a line of "FileList.csv"), writes "FileList.csv" and the enciphered
// "Metadata.xml" (whose `filelistchecksum` protects the file list), and closes the archive.
//
// Archive layout:  <case>\<archive name>  collected files (a result-folder file is "<case>\\<name>")
//                  JRTResult.xml          the companion tool's result, when present
//                  Result.xml             the run's product-detection result (enciphered)
//                  FileList.csv           one line per member above
//                  Metadata.xml           the metadata record, enciphered
//
// Threads: RegisterFile may be called from any thread (the worker thread of the run); it is
// serialised inside. SetUpForRun, the setters and CreateResult belong to the job's thread and run
// while no registration is going on. Cancel may be called from any thread.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/general_config.h"
#include "base/work_folders.h"
#include "result/custom_sanitization.h"
#include "result/simple_tgz.h"

namespace kyr {

class IBkProcessStatusCallback;
class SanitizeEngine;

// The protected metadata record of a result ("Metadata.xml"). Fields in the order they are written.
struct MetadataRecord {
    std::wstring machinename;
    uint32_t filelistchecksum = 0;
    std::wstring executiontime;
    std::wstring osname;
    std::wstring language;
    std::wstring caseid;
    std::wstring oslanguage;
    std::wstring fullyqualifiedlang;
    std::wstring toolversion;
    uint64_t totalexecutiontime = 0;
    int64_t jrtuserid = 0;
    std::wstring caseguid;
    std::wstring email;
    std::wstring comment;
    int applogdays = -1;
    int syslogdays = -1;
    int securitylogs = -1;
    int useproductdefaults = 1;
    std::wstring createdby;
    std::wstring createdon;
    std::wstring sessionid;
    std::vector<Product> products;
    int dirty = 0;
    std::wstring kyrscriptexecution;
    uint32_t sanitize = 0;
    int csanitize = 0;

    // Document element `metadata`, one child element per field (numbers in decimal); each product
    // is a `product` element holding its name as text and a `techsupport` child. Characters that
    // XML cannot carry (control characters other than TAB, CR, LF) are left out.
    std::wstring ToXml() const;
    // Parses what ToXml writes. Fails when the text is not XML, the document element is not
    // `metadata`, or `filelistchecksum` is missing or not a 32-bit decimal number. Missing
    // elements keep their defaults. Needs COM on the calling thread.
    static std::optional<MetadataRecord> FromXml(const std::wstring& text);
};

// The `osname` of a system: the name for the platform, version and product type (1 workstation,
// anything else server), then "_SP" and the service-pack major number (always appended).
std::wstring MetadataOsName(DWORD platformId, DWORD major, DWORD minor, BYTE productType, WORD servicePackMajor);
// The same for the running system, from the real version (not the compatibility one).
std::wstring CurrentOsName();

inline constexpr char kFileListHeader[] = "Checksum,ArchivePath,FileName,Size,CreatedTime,ModifiedTime\n";
// One line of FileList.csv (UTF-16; converted to 8-bit text when the file is written): CRC-32 in
// lower-case hexadecimal, archive name, source path, size in full 64-bit decimal, creation and
// last-write time, LF at the end. Fields are not quoted.
std::wstring FileListLine(uint32_t crc, const std::wstring& archiveName, const std::wstring& sourcePath, uint64_t size,
                          const std::wstring& created, const std::wstring& modified);
// A file time in local time as FileList.csv shows it: "dd/mm/yyyy hh:mm:ss".
std::wstring FileListTime(const FILETIME& utc);

// A sanitized result must not carry the computer name in its file name: every occurrence of the
// computer name (any case) in the file-name part of the path becomes "Sanitize". The folder part is
// left alone, so the archive still goes where it was asked to.
std::wstring SanitizedArchivePath(const std::wstring& archivePath, const std::wstring& computerName);

class CKYRResultCreator : public CCompressCallback {
public:
    CKYRResultCreator();
    ~CKYRResultCreator() override;
    CKYRResultCreator(const CKYRResultCreator&) = delete;
    CKYRResultCreator& operator=(const CKYRResultCreator&) = delete;

    // Starts a run: notes the start time, copies the case settings, reads the name list of the
    // client data store ("encryptedfilelist.xml"), forgets every registration and clears the cancel
    // flag. The case identifier is set separately (SetCaseId).
    void SetUpForRun(const GeneralConfig& settings);
    void SetCaseId(const std::wstring& caseId);
    const std::wstring& CaseId() const { return m_caseId; }

    // Adds a file to the archive under archiveFolder + "\" + its file name, numbered "name(1).ext",
    // "name(2).ext", ... when that name is taken (names compare without regard to case, as Windows
    // extracts them). A source path may begin with "64" (the 64-bit view); the prefix is kept.
    // A path without a file name, a path registered before and (while sanitizing) a name on the
    // name list are not added.
    void RegisterFile(const std::wstring& sourcePath, const std::wstring& archiveFolder);

    // Builds the archive at archivePath (an empty path means the long temporary folder and
    // DefaultArchiveFileName). With sanitization on, the computer name in the file name is replaced
    // (SanitizedArchivePath) and archivePath receives the path used. False when the run was
    // cancelled, the archive, FileList.csv or Metadata.xml could not be written completely, or a
    // file was cut short while it was archived; archivePath is then left as it was, and an archive
    // that failed to be written is removed (a cancelled one stays as far as it got). False too,
    // before anything is written, when custom expressions are set but do not load: a result named
    // as sanitized must be.
    //
    // While sanitizing, members are named by TreatArchiveName, their contents are masked just
    // before they are read (the enciphered detection result excepted; the companion tool's result
    // is masked in a copy), and FileList.csv is masked field by field as it is made: its source
    // paths are masked, its archive names are the members' treated names, and its checksums,
    // sizes and times stay as they are, so that the archive validates.
    bool CreateResult(std::wstring& archivePath, IBkProcessStatusCallback* progress);

    // Asks a running CreateResult to stop at its next check; also honoured: g_cancelRequested.
    void Cancel() { m_cancel = true; }
    bool Cancelled() const;

    // The name list: names (file-name parts) that are never archived while `sanitize` is 1. Takes
    // the text of "encryptedfilelist.xml": document element `filelist`, one name per `file`
    // attribute. False (logged, list emptied) when the text does not parse. Needs COM.
    bool LoadNameList(const std::wstring& xmlText);

    // Where the run's own files are: the working data folder unless set otherwise (tests).
    void SetResultFolder(const std::wstring& folder);
    const std::wstring& ResultFolder() const { return m_resultFolder; }
    // The product-detection result added as "Result.xml" (default: the long temporary folder's).
    void SetDetectionResultPath(const std::wstring& path) { m_detectionResultPath = path; }
    // The companion tool's files: its result (added as "JRTResult.xml") and its session file (read
    // for `jrtuserid` and `sessionid`). Defaults below the application-data folders.
    void SetCompanionPaths(const std::wstring& resultPath, const std::wstring& sessionFile);

    // Sanitization is on when the setting `sanitize` is 1 or custom expressions are set.
    bool SanitizationOn() const;
    bool CustomExpressionsPresent() const;

    // The name a member is archived under while sanitizing: the archive name is taken apart at
    // "\", each part masked by the engine (setting `sanitize` 1) and passed through the custom
    // expressions, and joined again. When that eats the file name's extension and the extension is
    // a well-known one (a text, program or archive type, which carries nothing to hide), it is put
    // back, so that the member still opens as what it is. Only valid during CreateResult, once the
    // engine and expressions are set up; outside it, the name comes back unchanged.
    std::wstring TreatArchiveName(const std::wstring& archiveName);

    // The archive name a source path was registered under, or empty.
    std::wstring ArchiveNameOf(const std::wstring& sourcePath) const;
    size_t RegisteredCount() const;
    // The record written into Metadata.xml, for the file-list checksum given.
    MetadataRecord BuildMetadata(uint32_t fileListChecksum) const;

    // CCompressCallback: called by the archive writer for every file of the first pass.
    bool BeginFile(const std::wstring& sourcePath, const std::wstring& archiveName, const std::wstring& readPath,
                   uint64_t size, void** context) override;
    bool Data(const uint8_t* bytes, size_t count, void* context) override;
    void EndFile(const std::wstring& archiveName, const std::wstring& readPath, uint64_t size, void* context) override;
    // Only sanitization rewrites the files it is given.
    bool RewritesFiles() const override { return m_sanitizing; }

private:
    struct Registration {
        std::wstring sourcePath;
        std::wstring archiveName;
    };
    struct FileRecord {
        std::wstring sourcePath;
        std::wstring archiveName;
        uint32_t crc = 0;
        uint64_t size = 0;
        uint64_t bytesSeen = 0;
    };

    void RegisterLocked(const std::wstring& sourcePath, const std::wstring& archiveFolder);
    void RegisterResultFolder(const std::wstring& folder, const std::vector<std::wstring>& excluded);
    bool OnNameList(const std::wstring& fileName) const;
    bool BuildArchive(const std::wstring& archivePath, IBkProcessStatusCallback* progress);
    std::wstring MemberNameFor(const std::wstring& topFolder, const std::wstring& archiveName);
    bool QueueRegisteredFiles(C64BitSimpleTgz& writer, const std::vector<Registration>& registrations);
    bool WriteBothPasses(C64BitSimpleTgz& writer, const std::wstring& archivePath);
    bool WriteFileList(uint32_t& checksum);
    bool WriteMetadata(uint32_t fileListChecksum);

    // Sanitization of a file just before its bytes are archived (the file being read: a result-
    // folder file itself or the temporary copy of another file): the masking engine when `sanitize`
    // is 1, then the custom expressions for files of a text extension. False when the file must be
    // left out: it would have to be rewritten in place outside the result folder (its copy failed),
    // which would change the customer's own file.
    bool SanitizeBeforeArchiving(const std::wstring& readPath, const std::wstring& sourcePath);
    // Engine and custom expressions over one piece of text (a name part, a FileList.csv field).
    std::wstring TreatText(const std::wstring& text, bool namePart);
    // Sets up what CreateResult sanitizes with; false when the custom expressions do not load.
    bool PrepareSanitization();

    mutable std::mutex m_lock;  // guards the registrations
    std::vector<Registration> m_registrations;                  // in registration order
    std::unordered_map<std::wstring, size_t> m_bySource;        // lower-cased source path -> index
    std::unordered_map<std::wstring, size_t> m_byArchiveName;   // lower-cased archive name -> index
    std::vector<std::wstring> m_nameList;                       // lower-cased file names

    GeneralConfig m_settings;
    std::wstring m_caseId;
    std::wstring m_resultFolder;
    std::wstring m_detectionResultPath;
    std::wstring m_companionResultPath;
    std::wstring m_companionSessionFile;
    int64_t m_startTime = 0;  // seconds since 1970
    std::atomic<bool> m_cancel{false};

    // State of one CreateResult.
    IBkProcessStatusCallback* m_progress = nullptr;
    std::wstring m_fileListText;
    std::unordered_map<std::wstring, std::wstring> m_sourceByMember;  // writer's member name -> source
    std::unique_ptr<FileRecord> m_record;                             // the file being written
    bool m_cutShort = false;                                          // a member lost bytes

    // Sanitization (set up by SetUpForRun and PrepareSanitization).
    std::unique_ptr<SanitizeEngine> m_engine;  // only while `sanitize` is 1
    CCustomSanitization m_custom;              // loaded for each CreateResult
    bool m_sanitizing = false;                 // within a CreateResult with sanitization on
    std::unordered_map<std::wstring, size_t> m_treatedNames;  // lower-cased member names in use
};

}  // namespace kyr
