// kyrserver: the support server and its case management.
//
//   kyrserver serve --data <folder> [--port 8443] [--bind 127.0.0.1] [--cert <pem> --key <pem>]
//                   [--upload-url /webkyr/upload] [--selfupdate-url /webkyr/selfupdate]
//                   [--max-upload-mb 8192] [--archive-checks 2]
//   kyrserver create-case --data <folder> [--case <number>] --email <address> [--products "A,B"]
//                   [--guid <guid>] [--comment <text>] [--language English] [--upload-server <host>]
//                   [--https 1] [--upload-url <path>] [--selfupdate-url <path>] [--exetype 1]
//   kyrserver update-case --data <folder> --case <number> [any setting of create-case but --guid]
//   kyrserver close-case | reopen-case --data <folder> --case <number>
//   kyrserver prepare-download --data <folder> --case <number> --client <WebKYRClient.exe> --out <file>
//   kyrserver show-config --data <folder> --case <number>
//   kyrserver list-uploads --data <folder> [--case <number>]
//   kyrserver show-uploads --data <folder> [--case <number>]
//   kyrserver add-delta --data <folder> --id <delta id> --expires <seconds since 1970 | -1>
//   kyrserver publish-binary --data <folder> --id <build id> --file <launcher>
#include <pthread.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/tar_header.h"
#include "server/case_config.h"
#include "server/server_store.h"
#include "server/support_server.h"

using namespace kyr::server;

namespace {

// Printed to stderr with exit status 2 when no command is given, an option is malformed or
// unknown, or the command is not recognised.
constexpr const char* kUsage =
    "usage:\n"
    "  kyrserver serve --data <folder> [--port 8443] [--bind 127.0.0.1] [--cert <pem> --key <pem>]\n"
    "                  [--upload-url /webkyr/upload] [--selfupdate-url /webkyr/selfupdate] [--max-upload-mb 8192]\n"
    "                  [--archive-checks 2] [--case-open-uploads 16] [--case-open-mb 32768] [--min-free-mb 256]\n"
    "                  [--by-number-per-minute 60] [--expire-hours 168] [--connections-per-address 8]\n"
    "                  [--header-seconds 10] [--min-body-kb-per-second 4] [--workers 128]\n"
    "                  [--db postgresql://...] [--instance <name>]\n"
    "  (every command takes --db postgresql://... for a shared PostgreSQL state database; default: the data\n"
    "   folder's SQLite file; KYRSERVER_DB in the environment stands for --db)\n"
    "  kyrserver create-case --data <folder> [--case <number>] --email <address> [--products \"A,B\"] [--guid <guid>]\n"
    "                  [--comment <text>] [--language English] [--upload-server <host>] [--https 1]\n"
    "                  [--upload-url <path>] [--selfupdate-url <path>] [--exetype 1]\n"
    "  kyrserver update-case --data <folder> --case <number> [settings as for create-case, not --guid]\n"
    "  kyrserver close-case|reopen-case --data <folder> --case <number>\n"
    "  kyrserver prepare-download --data <folder> --case <number> --client <program> --out <file>\n"
    "  kyrserver show-config --data <folder> --case <number>\n"
    "  kyrserver list-uploads --data <folder> [--case <number>]\n"
    "  kyrserver show-uploads --data <folder> [--case <number>]\n"
    "  kyrserver add-delta --data <folder> --id <delta id> --expires <seconds since 1970 | -1>\n"
    "  kyrserver publish-binary --data <folder> --id <build id> --file <launcher>\n";

// Option values keyed by name without "--"; a repeated option keeps its last value, and Get
// returns the fallback only when the option is absent, so an explicitly empty value stays empty.
struct Arguments {
    std::map<std::string, std::string> values;
    std::string Get(const std::string& name, const std::string& fallback = {}) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    bool Has(const std::string& name) const { return values.count(name) != 0; }
};

bool ParseArguments(int argc, char** argv, Arguments& args) {
    static const char* const kKnown[] = {"data", "port", "bind", "cert", "key", "upload-url", "selfupdate-url",
                                         "max-upload-mb", "archive-checks", "case-open-uploads", "case-open-mb", "min-free-mb", "by-number-per-minute", "expire-hours", "workers", "connections-per-address", "header-seconds", "min-body-kb-per-second", "db", "instance", "case", "email", "products", "guid", "comment", "language",
                                         "upload-server", "https", "exetype", "client", "out", "id", "expires", "file"};
    // argv[1] is the command, so options start at index 2 and come strictly in name/value pairs;
    // every name in kKnown is accepted for every command, and a command ignores those it does not
    // read.
    for (int n = 2; n < argc; n += 2) {
        const std::string name = argv[n];
        // A bare word or a name with no value fails the whole parse; example: "serve --data" fails
        // because n + 1 equals argc.
        if (name.rfind("--", 0) != 0 || n + 1 >= argc) return false;
        bool known = false;
        for (const char* option : kKnown) known = known || name.substr(2) == option;
        if (!known) {
            std::fprintf(stderr, "kyrserver: unknown option %s\n", name.c_str());
            return false;
        }
        args.values[name.substr(2)] = argv[n + 1];
    }
    return true;
}

// Prints the message and yields status 1, which tells a failed command apart from the usage errors
// that return 2.
int Fail(const std::string& message) {
    std::fprintf(stderr, "kyrserver: %s\n", message.c_str());
    return 1;
}

// Splits on commas, trims spaces (not tabs) at both ends and drops empty items; example: " A, ,B,"
// gives {"A", "B"}, and "" gives no items.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    // Looping while pos <= size lets the item after the last comma be seen; pos then moves past
    // the end and the loop stops.
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(pos, end - pos);
        const size_t first = item.find_first_not_of(' ');
        const size_t last = item.find_last_not_of(' ');
        if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
        pos = end + 1;
    }
    return out;
}

// The state database: --db, else the environment's KYRSERVER_DB (which keeps a password off the
// command line), else the data folder's own SQLite file.
std::string DatabaseOf(const Arguments& args) {
    if (args.Has("db")) return args.Get("db");
    const char* fromEnvironment = std::getenv("KYRSERVER_DB");
    // An empty string means that neither --db nor KYRSERVER_DB was given.
    return fromEnvironment ? fromEnvironment : "";
}

// Every command but serve opens the store through this; serve passes the data folder and database
// to the server in its options instead.
bool OpenStore(const Arguments& args, ServerStore& store, std::string& error) {
    if (!args.Has("data")) {
        error = "--data <folder> is required";
        return false;
    }
    return store.Open(args.Get("data"), DatabaseOf(args), error);
}

// Parses and range-checks every option into ServerOptions before anything starts, so a bad value
// fails with status 1 and no server runs; options not given keep ServerOptions' defaults.
int Serve(const Arguments& args) {
    ServerOptions options;
    options.dataFolder = args.Get("data");
    options.bindAddress = args.Get("bind", options.bindAddress);
    options.certificateFile = args.Get("cert");
    options.privateKeyFile = args.Get("key");
    options.uploadUrl = args.Get("upload-url", options.uploadUrl);
    options.selfUpdateUrl = args.Get("selfupdate-url", options.selfUpdateUrl);
    options.database = DatabaseOf(args);
    options.instance = args.Get("instance");
    const std::optional<int64_t> port = ParseInt64(args.Get("port", "8443"));
    if (!port || *port < 0 || *port > 65535) return Fail("--port must be a port number");
    options.port = static_cast<int>(*port);
    if (args.Has("max-upload-mb")) {
        const std::optional<int64_t> mb = ParseInt64(args.Get("max-upload-mb"));
        // The bound of 2^40 MiB keeps the shifted value below 2^60, inside int64_t; example: 8192
        // gives 8192 << 20 bytes, 8 GiB.
        if (!mb || *mb <= 0 || *mb > (int64_t{1} << 40)) return Fail("--max-upload-mb must be a positive number");
        options.maxUploadBytes = *mb << 20;
    }
    if (args.Has("archive-checks")) {
        const std::optional<int64_t> checks = ParseInt64(args.Get("archive-checks"));
        if (!checks || *checks < 0 || *checks > 64) return Fail("--archive-checks must be a number from 0 to 64");
        options.archiveChecks = static_cast<int>(*checks);
    }
    struct Limit {
        const char* name;
        int64_t* target;
        int shift;  // the option's unit in bits: 20 for MiB
        int64_t least;
    };
    // Each entry names an option, the field it sets, the shift that turns its unit into bytes and
    // its least value; example: --case-open-mb 32768 stores 32768 << 20, while --min-free-mb may
    // be 0.
    const Limit limits[] = {{"case-open-uploads", &options.maxOpenUploadsPerCase, 0, 1},
                            {"case-open-mb", &options.maxOpenBytesPerCase, 20, 1},
                            {"min-free-mb", &options.minFreeBytes, 20, 0}};
    for (const Limit& limit : limits) {
        if (!args.Has(limit.name)) continue;
        const std::optional<int64_t> value = ParseInt64(args.Get(limit.name));
        if (!value || *value < limit.least || *value > (int64_t{1} << 40)) {
            return Fail(std::string("--") + limit.name + " must be a number of at least " + std::to_string(limit.least));
        }
        *limit.target = *value << limit.shift;
    }
    if (args.Has("by-number-per-minute")) {
        const std::optional<int64_t> rate = ParseInt64(args.Get("by-number-per-minute"));
        if (!rate || *rate < 1 || *rate > 1000000) return Fail("--by-number-per-minute must be a positive number");
        options.byNumberPerMinute = static_cast<int>(*rate);
    }
    if (args.Has("expire-hours")) {
        const std::optional<int64_t> hours = ParseInt64(args.Get("expire-hours"));
        if (!hours || *hours < 0 || *hours > 1000000) return Fail("--expire-hours must be a number (0: never)");
        // Zero hours stores zero seconds, which the error message calls "never".
        options.expireSeconds = *hours * 3600;
    }
    // Same pattern with an explicit range and a multiplier in place of a shift; apply writes the
    // scaled value into options through a captured reference.
    const struct {
        const char* name;
        int64_t least, most;
        int64_t scale;
        std::function<void(int64_t)> apply;
    } connectionLimits[] = {
        {"workers", 1, 4096, 1, [&](int64_t v) { options.workers = static_cast<int>(v); }},
        {"connections-per-address", 0, 100000, 1, [&](int64_t v) { options.connections.connectionsPerAddress = static_cast<int>(v); }},
        {"header-seconds", 1, 3600, 1000, [&](int64_t v) { options.connections.headerMillis = v; }},
        {"min-body-kb-per-second", 1, 1 << 20, 1024, [&](int64_t v) { options.connections.minBodyBytesPerSecond = v; }},
    };
    for (const auto& limit : connectionLimits) {
        if (!args.Has(limit.name)) continue;
        const std::optional<int64_t> value = ParseInt64(args.Get(limit.name));
        if (!value || *value < limit.least || *value > limit.most) {
            return Fail(std::string("--") + limit.name + " must be a number from " + std::to_string(limit.least) + " to " +
                        std::to_string(limit.most));
        }
        // Example: --header-seconds 10 stores 10000 milliseconds, and --min-body-kb-per-second 4
        // stores 4096 bytes per second.
        limit.apply(*value * limit.scale);
    }
    // Checked after all parsing, so a missing --data is reported only once every given option is
    // valid.
    if (options.dataFolder.empty()) return Fail("--data <folder> is required");
    // The server's threads inherit a mask that blocks the stop signals; this thread waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must happen before Start, since only threads created afterwards inherit the mask; a stop
    // signal sent to a server thread with the signals unblocked would take its default action
    // instead of reaching sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    SupportServer server;
    std::string error;
    if (!server.Start(options, error)) return Fail(error);
    int received = 0;
    // Blocks this thread until SIGINT or SIGTERM arrives, then stops the server and exits with
    // status 0.
    sigwait(&stopSignals, &received);
    server.Stop();
    return 0;
}

// Takes the settings given on the command line into the record and stamps a new creation time,
// which is what tells a client's configuration check that its configuration is out of date.
bool ApplySettings(const Arguments& args, CaseRecord& record, std::string& error) {
    // Each setting changes only when given; --products replaces the whole list, and an empty value
    // leaves no products.
    record.email = args.Get("email", record.email);
    if (args.Has("products")) record.products = SplitList(args.Get("products"));
    record.comment = args.Get("comment", record.comment);
    record.language = args.Get("language", record.language);
    record.uploadServer = args.Get("upload-server", record.uploadServer);
    record.uploadUrl = args.Get("upload-url", record.uploadUrl);
    record.selfUpdateUrl = args.Get("selfupdate-url", record.selfUpdateUrl);
    // When not given, https and exetype are parsed from their current values, so an update that
    // leaves them out keeps them; any nonzero --https is stored as 1.
    const std::optional<int64_t> https = ParseInt64(args.Get("https", std::to_string(record.https)));
    const std::optional<int64_t> exeType = ParseInt64(args.Get("exetype", std::to_string(record.exeType)));
    if (!https || !exeType || *exeType < 0 || *exeType > 1000) {
        error = "--https and --exetype take numbers";
        return false;
    }
    record.https = *https != 0 ? 1 : 0;
    record.exeType = static_cast<int>(*exeType);
    // baseExeType always follows exeType.
    record.baseExeType = record.exeType;
    // The record is changed in place even if a check below fails; callers store it only after
    // success.
    record.createdOn = FormatCaseTime(static_cast<int64_t>(std::time(nullptr)));
    // The XML is built here only to check that every field is valid UTF-8; downloads and
    // show-config build it again from the stored record.
    if (!Utf8ToUtf16(BuildCaseConfigXml(record))) {
        error = "the case settings must be UTF-8 text";
        return false;
    }
    // Runs last, so the size check sees the final e-mail, products and comment.
    return CheckCaseTextFits(record, error);
}

// "4-" and ten random digits.
std::string NewCaseNumber() {
    std::random_device random;
    std::string number = "4-";
    // Each digit comes from a fresh random_device draw, which gives 10^10 possible numbers.
    for (int n = 0; n < 10; ++n) number += static_cast<char>('0' + random() % 10);
    return number;
}

// Only --email is required; the case number and GUID are drawn when they are not given.
int CreateCase(const Arguments& args) {
    ServerStore store;
    std::string error;
    if (!OpenStore(args, store, error)) return Fail(error);
    CaseRecord record;
    record.number = args.Get("case");
    record.email = args.Get("email");
    if (record.email.empty()) return Fail("--email is required");
    // Without a number one is drawn at random: numbers that count up would let a stranger guess
    // the cases of others.
    if (record.number.empty()) record.number = NewCaseNumber();
    // A given or drawn number may hold only ASCII letters, digits, '-', '_' and '.'; an empty
    // --case value never reaches this check because it is replaced by a drawn number.
    for (char c : record.number) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) return Fail("a case number is made of letters, digits, '-', '_' and '.'");
    }
    // A given --guid is taken as it stands, without a format check.
    record.guid = args.Get("guid", NewGuid());
    if (!ApplySettings(args, record, error)) return Fail(error);
    if (!store.AddCase(record, error)) return Fail(error);
    std::printf("case %s created, GUID %s\n", record.number.c_str(), record.guid.c_str());
    return 0;
}

// Loads the stored record, applies only the options given and stores it back; the number and GUID
// stay as stored, and every update stamps a new creation time.
int UpdateCase(const Arguments& args) {
    ServerStore store;
    std::string error;
    if (!OpenStore(args, store, error)) return Fail(error);
    std::optional<CaseRecord> record = store.FindCase(args.Get("case"));
    if (!record) return Fail("no case " + args.Get("case"));
    if (!ApplySettings(args, *record, error)) return Fail(error);
    if (!store.UpdateCase(*record)) return Fail("cannot store the case");
    std::printf("case %s updated; clients pick up the new configuration at their next check\n", record->number.c_str());
    return 0;
}

int SetOpen(const Arguments& args, bool open) {
    ServerStore store;
    std::string error;
    if (!OpenStore(args, store, error)) return Fail(error);
    std::optional<CaseRecord> record = store.FindCase(args.Get("case"));
    // An unknown case and a failed SetCaseOpen are both reported as "no case".
    if (!record || !store.SetCaseOpen(record->number, open)) return Fail("no case " + args.Get("case"));
    std::printf("case %s %s\n", record->number.c_str(), open ? "reopened" : "closed");
    return 0;
}

// The case is looked up before the client file is read; an empty or unreadable client file fails
// before anything is built.
int PrepareDownload(const Arguments& args) {
    ServerStore store;
    std::string error;
    if (!OpenStore(args, store, error)) return Fail(error);
    std::optional<CaseRecord> record = store.FindCase(args.Get("case"));
    if (!record) return Fail("no case " + args.Get("case"));
    if (!args.Has("client") || !args.Has("out")) return Fail("--client and --out are required");
    std::optional<std::vector<uint8_t>> program = ReadFileBytes(args.Get("client"));
    if (!program || program->empty()) return Fail("cannot read " + args.Get("client"));
    std::vector<uint8_t> download;
    if (!BuildCaseDownload(*program, *record, download, error)) return Fail(args.Get("client") + ": " + error);
    // Written through a temporary file, so an existing --out file is replaced only by a complete
    // new one.
    if (!WriteFileAtomically(args.Get("out"), download.data(), download.size(), error)) return Fail(error);
    std::printf("wrote %s for case %s (%zu bytes)\n", args.Get("out").c_str(), record->number.c_str(), download.size());
    return 0;
}

int ShowConfig(const Arguments& args) {
    ServerStore store;
    std::string error;
    if (!OpenStore(args, store, error)) return Fail(error);
    std::optional<CaseRecord> record = store.FindCase(args.Get("case"));
    if (!record) return Fail("no case " + args.Get("case"));
    // Prints the XML built from the stored record, the same text BuildCaseDownload scrambles into
    // a download.
    std::fputs(BuildCaseConfigXml(*record).c_str(), stdout);
    return 0;
}

int ListUploads(const Arguments& args) {
    ServerStore store;
    std::string error;
    if (!OpenStore(args, store, error)) return Fail(error);
    // One tab-separated line per upload: id, case, type, file name, received/size, state, verdict
    // and verdict text; --case, empty when absent, is passed on as given.
    for (const UploadRecord& u : store.ListUploads(args.Get("case"))) {
        // A verdict of 1 means valid, 0 invalid, anything else not checked.
        const char* verdict = u.verdict == 1 ? "valid" : u.verdict == 0 ? "INVALID" : "-";
        // File names and verdicts come from clients: escaped, so that they cannot move the
        // terminal's cursor, recolour it or fake a line (tabs too, which separate the fields).
        std::printf("%lld\t%s\ttype %d\t%s\t%lld/%lld\t%s\t%s\t%s\n", static_cast<long long>(u.id),
                    PrintableText(u.caseNumber).c_str(), u.uploadType, PrintableText(u.fileName).c_str(),
                    static_cast<long long>(u.received), static_cast<long long>(u.size),
                    u.state == UploadState::Complete ? "complete" : u.state == UploadState::Expired ? "expired" : "receiving", verdict, PrintableText(u.verdictText).c_str());
    }
    return 0;
}

// The members of a stored archive, listed from its tar stream.
class MemberLister : public kyr::core::TarEntrySink {
public:
    // Prints each member's size and escaped name and returns true so the walk goes on; Data
    // discards the members' contents.
    bool Entry(const kyr::core::TarEntry& entry) override {
        std::printf("      %12llu  %s\n", static_cast<unsigned long long>(entry.size), PrintableText(entry.name).c_str());
        return true;
    }
    bool Data(const uint8_t*, size_t) override { return true; }
};

// CRC-32 of a whole file; nullopt when it cannot be read.
std::optional<uint32_t> FileCrc32(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::nullopt;
    std::vector<uint8_t> buffer(1 << 20);
    uint32_t crc = 0;
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) crc = kyr::core::Crc32(buffer.data(), got, crc);
    // A read error ends the loop just as the end of the file does, so ferror decides between a
    // result and nullopt.
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok ? std::optional<uint32_t>(crc) : std::nullopt;
}

// A readable record of every upload: what arrived, whether it is whole and what it holds.
int ShowUploads(const Arguments& args) {
    ServerStore store;
    std::string error;
    if (!OpenStore(args, store, error)) return Fail(error);
    for (const UploadRecord& u : store.ListUploads(args.Get("case"))) {
        std::printf("upload %lld of case %s (type %d)\n", static_cast<long long>(u.id), PrintableText(u.caseNumber).c_str(),
                    u.uploadType);
        std::printf("  file      %s\n", PrintableText(u.fileName).c_str());
        std::printf("  size      %lld bytes, %lld received, %s\n", static_cast<long long>(u.size),
                    static_cast<long long>(u.received), u.state == UploadState::Complete ? "complete" : u.state == UploadState::Expired ? "expired" : "receiving");
        // Stays "unreadable" when the stored file cannot be read; 16 bytes hold eight hex digits
        // and the NUL.
        char storedCrc[16] = "unreadable";
        if (std::optional<uint32_t> stored = FileCrc32(u.path)) std::snprintf(storedCrc, sizeof storedCrc, "%08X", *stored);
        // Shows the CRC the client announced beside the CRC of the bytes on disk, so a mismatch is
        // visible.
        std::printf("  CRC-32    %08X announced, %s stored\n", u.checksum, storedCrc);
        std::printf("  started   %s\n  completed %s\n", u.started.c_str(), u.completed.empty() ? "-" : u.completed.c_str());
        std::printf("  verdict   %s%s%s\n", u.verdict == 1 ? "valid" : u.verdict == 0 ? "INVALID" : "not checked",
                    u.verdictText.empty() ? "" : ": ", PrintableText(u.verdictText).c_str());
        std::printf("  stored at %s\n", PrintableText(u.path).c_str());
        std::string storedBy;
        // Lists each instance that stored chunks of this upload with its chunk count, for example
        // "a (3), b (2)".
        for (const auto& [instance, chunks] : store.ChunkInstances(u.id)) {
            storedBy += (storedBy.empty() ? "" : ", ") + PrintableText(instance) + " (" + std::to_string(chunks) + ")";
        }
        std::printf("  chunks by %s\n", storedBy.empty() ? "-" : storedBy.c_str());
        // Only complete uploads are opened as gzip-compressed tar streams; a file gzopen cannot
        // open is skipped silently, and a walk that fails partway has already printed the members
        // before the error.
        if (u.state == UploadState::Complete) {
            std::printf("  members\n");
            gzFile file = gzopen(u.path.c_str(), "rb");
            if (file) {
                kyr::core::GzByteSource source(file);
                MemberLister lister;
                kyr::core::TarWalkResult walk = kyr::core::WalkTarStream(source, lister);
                gzclose(file);
                if (walk.status != kyr::core::TarWalkStatus::Ok) std::printf("      (%s)\n", PrintableText(walk.error).c_str());
            }
        }
    }
    return 0;
}

int AddDelta(const Arguments& args) {
    ServerStore store;
    std::string error;
    if (!OpenStore(args, store, error)) return Fail(error);
    // A missing --expires is an empty string, which ParseInt64 rejects, so both options are
    // required; -1 is accepted and anything below it is refused.
    const std::optional<int64_t> expires = ParseInt64(args.Get("expires"));
    if (args.Get("id").empty() || !expires || *expires < -1) return Fail("--id and --expires (-1 or seconds) are required");
    if (!store.PutDelta({args.Get("id"), *expires})) return Fail("cannot store the delta");
    return 0;
}

int PublishBinary(const Arguments& args) {
    ServerStore store;
    std::string error;
    if (!OpenStore(args, store, error)) return Fail(error);
    // The build id becomes the file name in the binaries folder, so publishing the same id again
    // replaces that file.
    const std::optional<int64_t> id = ParseInt64(args.Get("id"));
    if (!id || *id <= 0) return Fail("--id must be a positive build number");
    std::optional<std::vector<uint8_t>> bytes = ReadFileBytes(args.Get("file"));
    // Files over 0x7FFFFFFF bytes and empty files are refused with the same message as an
    // unreadable one.
    if (!bytes || bytes->empty() || bytes->size() > 0x7FFFFFFFu) return Fail("cannot read " + args.Get("file"));
    const std::string path = store.BinariesFolder() + "/" + std::to_string(*id) + ".exe";
    if (!WriteFileAtomically(path, bytes->data(), bytes->size(), error)) return Fail(error);
    // The build is recorded only after its file has been written in full.
    if (!store.PutBinary({*id, static_cast<int64_t>(bytes->size()), path})) return Fail("cannot record the build");
    std::printf("published build %lld (%zu bytes)\n", static_cast<long long>(*id), bytes->size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string command = argv[1];
    Arguments args;
    // Options are parsed before dispatch for every command, so an unknown option fails even when
    // the command would not read it; usage errors return 2 and command failures 1.
    if (!ParseArguments(argc, argv, args)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (command == "serve") return Serve(args);
    if (command == "create-case") return CreateCase(args);
    if (command == "update-case") return UpdateCase(args);
    if (command == "close-case") return SetOpen(args, false);
    if (command == "reopen-case") return SetOpen(args, true);
    if (command == "prepare-download") return PrepareDownload(args);
    if (command == "show-config") return ShowConfig(args);
    if (command == "list-uploads") return ListUploads(args);
    if (command == "show-uploads") return ShowUploads(args);
    if (command == "add-delta") return AddDelta(args);
    if (command == "publish-binary") return PublishBinary(args);
    // An unrecognised command is caught only after its options have parsed successfully.
    std::fputs(kUsage, stderr);
    return 2;
}
