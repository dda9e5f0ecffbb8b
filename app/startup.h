#pragma once

namespace kyr {

// Runs the whole client from entry to clean-up; always returns 0 for the wizard path and
// the documented exit code for the command-line modes.
int ClientMain();

}  // namespace kyr
