#pragma once
// A job status callback for tests: counts steps and outcomes, keeps the progress ranges and detail
// texts, and can ask its job to stop after a given number of steps.
#include <windows.h>

#include <string>
#include <vector>

#include "base/bk_process.h"

namespace kyr::test {

class RecordingCallback : public IBkProcessStatusCallback {
public:
    bool StepProgress() override {
        ++steps;
        if (job && steps == stopAfterSteps) job->RequestStop();
        return true;
    }
    bool SetProgressRange(int range) override {
        ranges.push_back(range);
        return true;
    }
    bool SetDetailText(const std::wstring& text) override {
        details.push_back(text);
        return true;
    }
    void JobFailed() override { ++failed; }
    void JobSucceeded() override { ++succeeded; }
    void RunOnWaitingThread(WPARAM, LPARAM) override { ++waitingThreadCalls; }

    CBkProcess* job = nullptr;
    int stopAfterSteps = -1;
    int steps = 0;
    int failed = 0;
    int succeeded = 0;
    int waitingThreadCalls = 0;
    std::vector<int> ranges;
    std::vector<std::wstring> details;
};

}  // namespace kyr::test
