// The socketcand text protocol as pure functions: splitting a byte stream into
// `< ... >` messages, parsing what a client sends, and formatting what a server sends.
//
// Frames on the wire of this protocol:
//   client -> server  < send ID LEN B0 B1 ... >   ID hex, LEN hex 0-8, one hex byte per word
//   server -> client  < frame ID SECONDS.MICROSECONDS DATA >   DATA: the bytes as one hex word
// An ID of more than 3 digits (or above 7FF) is extended. The protocol has no remote
// flag of its own; remote frames carry the SocketCAN flag bits in the ID (40000000 remote,
// 80000000 extended) and show their length as that many zero bytes, as SocketCAN hands a
// remote frame over. A `send` that gives a length of 1 to 8 but no data bytes is a remote
// frame of that length too, which is how python-can writes one. With length 0 it is a
// data frame, as the protocol reads it: no bytes are missing, so nothing says remote
// (python-can's remote request of length 0 cannot be told from it; 40000000 in the
// identifier can).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ce_export.h"
#include "hw/can_frame.h"

namespace hw::net::socketcand {

// What the splitter found in the stream.
struct Piece {
    enum Kind {
        Message,   // the text between '<' and '>', without surrounding blanks
        Garbage,   // bytes outside any message that are not blanks (one piece per run)
        Overlong,  // a message longer than the limit: dropped up to its '>'
    };
    Kind kind;
    std::string text;  // Message: the inside; Garbage: the first bytes of the run
};

// Splits a byte stream into messages. Memory stays bounded by the limit whatever the
// peer sends: an overlong message is reported once and skipped as it arrives.
class CEAPI Splitter {
public:
    explicit Splitter(size_t maxMessage = 256) : max_(maxMessage) {}
    void Feed(std::string_view bytes, std::vector<Piece>* out);

private:
    enum class State { Between, Inside, Skipping, Garbage };
    size_t max_;
    State state_ = State::Between;
    std::string current_;
};

struct Command {
    enum Verb {
        Open,          // < open BUS >
        RawMode,       // < rawmode >
        BcmMode,       // < bcmmode >
        Send,          // < send ID LEN DATA >
        Echo,          // < echo >
        Unsupported,   // a verb of the protocol this server does not offer
        Unknown,       // not a verb of the protocol
        Malformed,     // a known verb with bad arguments (error says what)
    };
    Verb verb = Unknown;
    std::string bus;     // Open
    CanFrame frame;      // Send
    std::string error;   // Unsupported, Unknown, Malformed: words for the error answer
};

// Parses the inside of one message ("send 123 2 11 22").
CEAPI Command ParseCommand(std::string_view text);

// Parses the inside of a `frame` message as a server sends it; false if it is none.
CEAPI bool ParseFrame(std::string_view text, CanFrame* frame, uint64_t* busNs);

// Messages, each a complete "< ... >" after one blank: a client that cuts its buffer
// one byte past the last '>' it handled (python-can does) then loses only the blank,
// never the next message's '<', and one that gets a single message per receive finds
// no stray byte after it. The greeting and the acknowledgement go alone and bare,
// since clients compare them whole.
CEAPI std::string FormatFrame(const CanFrame& frame, uint64_t busNs);
CEAPI std::string FormatSend(const CanFrame& frame);
CEAPI std::string FormatError(std::string_view words);
inline constexpr std::string_view kHi = "< hi >";
inline constexpr std::string_view kOk = "< ok >";
inline constexpr std::string_view kEcho = "< echo >";

// The identifier word of a frame as both directions write it.
CEAPI std::string FormatId(const CanFrame& frame);

}  // namespace hw::net::socketcand
