// The registry collector's export of a whole tree on several threads. Under Wine nearly all of an
// export's time is spent waiting for the registry server to answer one call after another, so a
// second thread asking meanwhile shortens the export.
//
// The file is kept in the order of the single-threaded walk as a list of segments. A thread walks
// a run of sibling keys (each with its whole subtree) depth first into its segment. When another
// thread is idle, the walking thread hands over the later half of the siblings left at the
// shallowest level of its walk that has any: they become a new segment right after its own (the
// shallower levels have nothing left, so its walk ends where that level ends, and what it still
// reads goes before them). So the work is split where it is large, as often as a thread runs dry, and the threads stay busy until the
// end even when one subtree (Classes, Wow6432Node) holds most of the keys; a handful of hand-overs
// serve a whole HKLM\Software. Finished segments at the front of the list are written as they
// come, by the thread that finished them.
#include <algorithm>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/run_cancel.h"
#include "collect/registry_collect.h"

namespace kyr {

namespace {

// Finished texts not yet written, beyond which the helper threads take no new work.
constexpr size_t kMaxWaitingChars = 16u << 20;

// Subkeys next..end-1 of an open key, each with its subtree.
struct SiblingRun {
    std::shared_ptr<UniqueHKey> key;
    std::wstring displayPath;
    DWORD next = 0;
    DWORD end = 0;
};

struct Segment {
    enum State { Pending, Running, Done };
    State state = Pending;
    SiblingRun work;  // a pending segment: the keys it is to hold
    std::wstring text;
};
using SegmentList = std::list<Segment>;

class ParallelTreeExport {
public:
    using Writer = std::function<bool(const std::wstring&)>;

    // `stop` is set when the export fails (a walk was stopped or a write failed), and stops it.
    ParallelTreeExport(Writer write, std::atomic<bool>& stop) : m_write(std::move(write)), m_stop(stop) {}

    // The first segment: the subkeys of `key`.
    void Start(std::shared_ptr<UniqueHKey> key, const std::wstring& displayPath, DWORD subkeys) {
        Segment first;
        first.work = {std::move(key), displayPath, 0, subkeys};
        m_segments.push_back(std::move(first));
        m_queue.push_back(std::prev(m_segments.end()));
        ++m_pending;
    }

    // Takes pending segments until none are left and no thread works on one. Helper threads take
    // no new work while too much finished text waits for the writer; the calling thread always does.
    void Work(RegistryTreeText& tree, bool callingThread) {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            if (Stopped()) break;
            const bool mayTake = callingThread || m_waitingChars < kMaxWaitingChars;
            if (mayTake && !m_queue.empty()) {
                SegmentList::iterator segment = m_queue.back();
                m_queue.pop_back();
                segment->state = Segment::Running;
                --m_pending;
                ++m_running;
                guard.unlock();
                const bool ok = Walk(tree, segment);
                guard.lock();
                --m_running;
                if (!ok) m_stop = true;
                if (!ok || m_running == 0) m_changed.notify_all();
                continue;
            }
            if (m_pending == 0 && m_running == 0) break;  // all done
            if (mayTake) ++m_hungry;
            m_changed.wait(guard);
            if (mayTake) --m_hungry;
        }
        m_changed.notify_all();
    }

    // True when every segment was read and written.
    bool Complete() {
        std::lock_guard<std::mutex> guard(m_lock);
        return !Stopped() && m_segments.empty();
    }

private:
    struct Level {
        std::shared_ptr<UniqueHKey> key;
        std::wstring displayPath;
        DWORD next, end;
    };

    bool Stopped() const { return m_stop.load(std::memory_order_relaxed); }

    // Reads the segment's sibling run depth first.
    bool Walk(RegistryTreeText& tree, SegmentList::iterator segment) {
        std::vector<Level> levels;
        {
            SiblingRun& run = segment->work;
            levels.push_back({std::move(run.key), std::move(run.displayPath), run.next, run.end});
        }
        std::wstring name;
        bool ok = true;
        while (!levels.empty()) {
            if (m_hungry.load(std::memory_order_relaxed) > m_pending.load(std::memory_order_relaxed)) {
                HandOver(levels, segment);
            }
            Level& level = levels.back();
            if (level.next >= level.end) {
                levels.pop_back();
                continue;
            }
            if (tree.Stopped()) {
                ok = false;
                break;
            }
            const DWORD index = level.next++;
            if (!tree.SubkeyName(level.key->get(), index, level.displayPath, name)) {
                level.end = level.next;  // the end of the list, or an error (logged)
                continue;
            }
            std::wstring displayPath = level.displayPath + L"\\" + name;
            auto key = std::make_shared<UniqueHKey>();
            const DWORD subkeys = tree.AppendKey(level.key->get(), displayPath, name, segment->text, *key);
            if (*key && subkeys > 0) levels.push_back({std::move(key), std::move(displayPath), 0, subkeys});
            if (segment->text.size() * sizeof(wchar_t) >= CKYRRegistryCollect::kFlushBytes) WriteAtFront(segment);
        }
        if (!ok) return false;
        Finish(segment);
        return true;
    }

    // Gives an idle thread the later half of the siblings left at the walk's shallowest level that
    // has any. The levels above it have none left, so the walk ends with that level: what it still
    // reads stays in `segment`, and the handed siblings go right after it, before any it handed
    // over earlier (those lie further on in the file).
    void HandOver(std::vector<Level>& levels, SegmentList::iterator segment) {
        for (Level& level : levels) {
            // At the deepest level no sibling is under way yet: one at least stays with this
            // thread, or two idle threads would only hand the same key back and forth. Without a
            // count (MAXDWORD) the list runs until the platform says no more, and is not halved.
            const bool started = &level != &levels.back();
            if (level.next >= level.end || (!started && (level.end == MAXDWORD || level.end - level.next < 2))) {
                continue;
            }
            const DWORD keep =
                level.end == MAXDWORD ? 0 : std::max<DWORD>(started ? 0 : 1, (level.end - level.next) / 2);
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_hungry <= m_pending || Stopped()) return;
            Segment handed;
            handed.work = {level.key, level.displayPath, level.next + keep, level.end};
            m_queue.push_back(m_segments.insert(std::next(segment), std::move(handed)));
            level.end = level.next + keep;
            ++m_pending;
            m_changed.notify_all();
            return;
        }
    }

    // Writes what the segment holds so far when every segment before it is written, so that the
    // walk that leads does not keep its whole text in memory.
    void WriteAtFront(SegmentList::iterator segment) {
        std::unique_lock<std::mutex> guard(m_lock);
        if (m_writing || segment != m_segments.begin()) return;
        m_writing = true;
        std::wstring text;
        text.swap(segment->text);
        guard.unlock();
        const bool ok = m_write(text);
        guard.lock();
        m_writing = false;
        if (!ok) {
            m_stop = true;
            m_changed.notify_all();
        }
    }

    void Finish(SegmentList::iterator segment) {
        std::unique_lock<std::mutex> guard(m_lock);
        segment->state = Segment::Done;
        m_waitingChars += segment->text.size();
        WriteFinished(guard);
    }

    // Writes the finished segments at the front, outside the lock, unless another thread does so.
    void WriteFinished(std::unique_lock<std::mutex>& guard) {
        if (m_writing) return;
        m_writing = true;
        while (!Stopped() && !m_segments.empty() && m_segments.front().state == Segment::Done) {
            SegmentList ready;
            while (!m_segments.empty() && m_segments.front().state == Segment::Done) {
                ready.splice(ready.end(), m_segments, m_segments.begin());
            }
            guard.unlock();
            size_t chars = 0;
            bool ok = true;
            for (Segment& segment : ready) {
                chars += segment.text.size();
                if (ok) ok = m_write(segment.text);
            }
            ready.clear();
            guard.lock();
            const bool wasFull = m_waitingChars >= kMaxWaitingChars;
            m_waitingChars -= chars;
            if (!ok) m_stop = true;
            if (!ok || (wasFull && m_waitingChars < kMaxWaitingChars)) m_changed.notify_all();
        }
        m_writing = false;
    }

    const Writer m_write;
    std::atomic<bool>& m_stop;
    std::mutex m_lock;
    std::condition_variable m_changed;
    SegmentList m_segments;            // in file order; written ones are removed
    std::vector<SegmentList::iterator> m_queue;  // the pending segments
    std::atomic<unsigned> m_pending{0};  // segments no thread has taken yet
    std::atomic<unsigned> m_hungry{0};   // threads waiting for work they may take
    unsigned m_running = 0;
    size_t m_waitingChars = 0;           // finished, not yet written
    bool m_writing = false;
};

}  // namespace

bool CKYRRegistryCollect::ExportInParallel(HKEY root, const std::wstring& displayPath, const std::wstring& keyPath,
                                           unsigned threads) {
    std::atomic<bool> stop{false};
    const std::atomic<bool>* ownStop = m_tree.stop;
    m_tree.stop = &stop;

    // The first line and the top key's block go first.
    auto key = std::make_shared<UniqueHKey>();
    const DWORD subkeys = m_tree.AppendKey(root, displayPath, keyPath, m_pending, *key);
    WritePending();
    ParallelTreeExport exporter(
        [this](const std::wstring& text) {
            WriteText(text);
            return !m_writeFailed;
        },
        stop);
    if (*key && subkeys > 0 && !m_writeFailed) exporter.Start(std::move(key), displayPath, subkeys);

    std::vector<std::unique_ptr<RegistryTreeText>> helpers;
    std::vector<std::thread> running;
    for (unsigned i = 1; i < threads; ++i) {
        helpers.push_back(std::make_unique<RegistryTreeText>());
        helpers.back()->view = m_tree.view;
        helpers.back()->stop = &stop;
        running.emplace_back([&exporter, &tree = *helpers.back()] { exporter.Work(tree, false); });
    }
    exporter.Work(m_tree, true);
    if (!exporter.Complete()) stop = true;  // helpers still waiting give up
    for (std::thread& thread : running) thread.join();
    m_tree.stop = ownStop;
    return exporter.Complete() && !m_writeFailed && !CancelRequested();
}

}  // namespace kyr
