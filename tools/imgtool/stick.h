// imgtool stick: a USB stick's files, each checked in its role, written with a manifest only
// when all of them pass.
#pragma once

#include <string>
#include <vector>

#include "check.h"

struct StickFile {
    const CheckRole* role = nullptr;
    std::string path;
};

// Checks every file, prints each report, and writes the files under their stick names into
// `dir` with MANIFEST.json only when every one passes. The exit status: 0 written, 1 not.
int make_stick(const std::string& dir, const std::vector<StickFile>& files, CheckSettings settings);
