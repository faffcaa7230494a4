// The checks of one update session against the package it was given, from what the host sent:
// every erase is an image's range, every byte written or sent is the image's byte at its place,
// the end command goes out exactly when success is reported, and success means the whole image
// went out.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/HostWire.h"
#include "tests/fuzz/PackageModel.h"

namespace fuzz {

void CheckBootSession(const SessionWire& wire, const ModelPackage& model,
                      const std::vector<uint8_t>& package, const Program::Result& result);

void CheckAppSession(const SessionWire& wire, const ModelPackage& model,
                     const std::vector<uint8_t>& package, const Program::Result& result);

}  // namespace fuzz
