// The live-run handles of every agent program, for tests that build a live run by hand
// instead of starting a program.
#pragma once

#include "engine/agents/claude/live.h"
#include "engine/agents/codex/live.h"
#include "engine/agents/grok/live.h"
