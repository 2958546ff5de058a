// Precompiled header of the tests: the engine's, and GoogleTest, which every test file uses.
#pragma once

#include "engine/pch.h"

#include <gtest/gtest.h>
