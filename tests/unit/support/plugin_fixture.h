// A fresh plug-in state per test: globals cleared, the three objects created as
// int_init creates them, the scripted device connected and the virtual clock installed.
#pragma once

#include <gtest/gtest.h>

#include "api/interpreter.h"
#include "scripted_device.h"
#include "virtual_clock.h"

void reset_plugin_globals();

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    Scanner& scanner() { return *TheScanner; }

    ScriptedDevice device;
    VirtualClock clock;
};
