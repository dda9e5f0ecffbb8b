// The registry collector's export of a whole tree on several threads. Under Wine nearly all of an
// export's time is spent waiting for the registry server to answer one call after another, so a
// second thread asking meanwhile shortens the export. The tree is cut into parts in the order of
// the single-threaded walk: the upper keys are read first, on the calling thread, each into a text
// of its own, and each subtree below them becomes a part of its own. The threads take the parts
// in order, each into its own text, and the calling thread writes the finished texts in order,
// so the file is the same as the single-threaded one.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "collect/registry_collect.h"

namespace kyr {

namespace {

// Enough parts that a few large subtrees still leave work for every thread, found by reading at
// most this many levels of upper keys.
constexpr size_t kTargetParts = 256;
constexpr int kMaxPlanLevels = 4;
// Finished texts not yet written, beyond which the helper threads wait for the writer.
constexpr size_t kMaxWaitingChars = 16u << 20;

struct Part {
    std::wstring text;                   // the key's own block, or the whole subtree once done
    std::shared_ptr<UniqueHKey> parent;  // a subtree part: the open key it lies below
    std::wstring displayPath, keyPath;
    bool subtree = false;
    bool done = false;
};

}  // namespace

bool CKYRRegistryCollect::ExportInParallel(HKEY root, const std::wstring& displayPath, const std::wstring& keyPath,
                                           unsigned threads) {
    // The plan: the upper keys level by level, each replaced by its own block and its subtrees.
    std::vector<Part> parts(1);
    parts[0].displayPath = displayPath;
    parts[0].keyPath = keyPath;
    parts[0].subtree = true;
    for (int level = 0; level < kMaxPlanLevels && parts.size() < kTargetParts; ++level) {
        std::vector<Part> next;
        bool expanded = false;
        for (Part& part : parts) {
            if (!part.subtree || next.size() + (&parts.back() - &part) >= kTargetParts) {
                next.push_back(std::move(part));
                continue;
            }
            if (CancelRequested()) return false;
            expanded = true;
            Part block;
            auto key = std::make_shared<UniqueHKey>();
            HKEY parent = part.parent ? part.parent->get() : root;
            DWORD subkeys = m_tree.AppendKey(parent, part.displayPath, part.keyPath, block.text, *key);
            block.done = true;
            next.push_back(std::move(block));
            if (!*key) continue;
            std::wstring name;
            for (DWORD index = 0; index < subkeys && m_tree.SubkeyName(key->get(), index, part.displayPath, name);
                 ++index) {
                Part child;
                child.parent = key;
                child.displayPath = part.displayPath + L"\\" + name;
                child.keyPath = name;
                child.subtree = true;
                next.push_back(std::move(child));
            }
        }
        parts = std::move(next);
        if (!expanded) break;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::atomic<bool> stop{false};
    size_t nextPart = 0;      // the next part a thread takes
    size_t nextWrite = 0;     // the next part to write
    size_t waitingChars = 0;  // finished texts not yet written

    // Writes the finished parts at the front, outside the lock (held on entry and on return).
    auto writeFinished = [&](std::unique_lock<std::mutex>& guard) {
        while (!stop && nextWrite < parts.size() && parts[nextWrite].done) {
            Part& finished = parts[nextWrite++];
            guard.unlock();
            WriteText(finished.text);
            const size_t chars = finished.text.size();
            std::wstring().swap(finished.text);
            finished.parent.reset();
            guard.lock();
            waitingChars -= chars;
            if (m_writeFailed) stop = true;
            changed.notify_all();
        }
    };
    // Takes parts in order until none are left; the writer also writes what is finished.
    auto work = [&](RegistryTreeText& tree, bool writer) {
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> guard(lock);
                if (!writer) {
                    changed.wait(guard, [&] {
                        return stop || nextPart == parts.size() || waitingChars < kMaxWaitingChars;
                    });
                }
                while (nextPart < parts.size() && !parts[nextPart].subtree) ++nextPart;  // blocks of the plan
                if (stop || nextPart == parts.size()) break;
                index = nextPart++;
            }
            Part& part = parts[index];
            const bool ok = tree.AppendTree(part.parent ? part.parent->get() : root, part.displayPath, part.keyPath,
                                            false, part.text);
            std::unique_lock<std::mutex> guard(lock);
            part.done = true;
            waitingChars += part.text.size();
            if (!ok) stop = true;
            changed.notify_all();
            if (writer) writeFinished(guard);
        }
    };

    // The texts of the plan count as finished.
    for (const Part& part : parts) {
        if (part.done) waitingChars += part.text.size();
    }
    // What the walk has pending so far (the first line) goes first.
    WritePending();

    std::vector<std::unique_ptr<RegistryTreeText>> helpers;
    std::vector<std::thread> running;
    for (unsigned i = 1; i < threads; ++i) {
        helpers.push_back(std::make_unique<RegistryTreeText>());
        helpers.back()->view = m_tree.view;
        helpers.back()->stop = &stop;
        running.emplace_back(work, std::ref(*helpers.back()), false);
    }
    const std::atomic<bool>* ownStop = m_tree.stop;
    m_tree.stop = &stop;
    work(m_tree, true);
    // The helpers finish their parts; the calling thread writes the rest as they come.
    {
        std::unique_lock<std::mutex> guard(lock);
        while (!stop && nextWrite < parts.size()) {
            changed.wait(guard, [&] { return stop || parts[nextWrite].done; });
            writeFinished(guard);
        }
        changed.notify_all();
    }
    for (std::thread& thread : running) thread.join();
    m_tree.stop = ownStop;
    return !stop && !CancelRequested();
}

}  // namespace kyr
