/*
 * Keeps one process-wide prompt pointer that starts at, and falls back to, the silent prompt.
 */
#include "base/user_prompt.h"

namespace kyr {

namespace {
CSilentUserPrompt g_silent;
IUserPrompt* g_prompt = &g_silent;
}  // namespace

IUserPrompt& UserPrompt() { return *g_prompt; }

void SetUserPrompt(IUserPrompt* prompt) { g_prompt = prompt ? prompt : &g_silent; }

}  // namespace kyr
