#!/usr/bin/env bash
# Part of './run test': every fuzz target for a short, bounded time, so that an
# out-of-bounds read or write in the code they reach fails the test run.
# ZEB_FUZZ_SECONDS sets the time per target (the targets run side by side).
exec "$(dirname "${BASH_SOURCE[0]}")/../../scripts/fuzz.sh" "${ZEB_FUZZ_SECONDS:-15}"
