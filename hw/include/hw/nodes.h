// The other nodes of a bench's bus.
#pragma once

#include <cstdint>
#include <vector>

#include "bus_node.h"

namespace hw {

// Acknowledges every frame and sends each received frame back unchanged, in the order
// received, only while no other node has a frame waiting (so it never collides).
class EchoPeer;
// Sends one frame with a given identifier and data pattern every period.
class PeriodicGenerator;
// Keeps every frame seen on the bus with its bus time.
class Recorder;
// Destroys frames on purpose (error frames), to push other nodes into error states.
class FaultyNode;
// Sends frames a test queues (tests only).
class ScriptedSender;

}  // namespace hw
