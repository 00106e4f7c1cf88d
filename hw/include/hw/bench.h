// The emulated bench booted by the platform: cards, buses and nodes from a bench file.
#pragma once

#include <string>

namespace hw {

class Sja1000;
class VirtualBus;

class Bench;
// The bench the platform booted (null before boot). For tests and front ends.
Bench* CurrentBench();

}  // namespace hw
