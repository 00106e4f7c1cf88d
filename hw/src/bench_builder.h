// The bench loader: a Bench from the hardware keys of a bench file. The buses and cards
// are built in bench_builder.cpp, the nodes by the node factory in bench_nodes.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bench_keys.h"
#include "bench_parts.h"
#include "hw/recorder_file.h"

namespace hw {

// Turns the hardware keys into a Bench; throws keys::BuildError on the first problem.
class BenchBuilder {
public:
    explicit BenchBuilder(const cehal::BenchDocument& doc) : doc_(doc) {}

    std::unique_ptr<Bench> Run();

private:
    using BuildError = keys::BuildError;
    using KeyDef = keys::KeyDef;
    using Values = keys::Values;
    using StartFn = std::function<bool(std::string*)>;

    // What a bench may hold, bench_builder.cpp.
    void CollectKeys();
    void Classify(const KeyDef& key);
    VirtualBus* FindBus(std::string_view name) const;
    void BuildBus(const KeyDef& key);
    void BuildCard(const KeyDef& key);
    void CheckCardFits(const KeyDef& key, const Values& v, const CardInfo& info) const;
    void Reserve(uint64_t bytes, int line, const std::string& what);

    // The node factory, bench_nodes.cpp: one builder per kind.
    void BuildNode(const KeyDef& key);
    void CheckUniqueNode(const std::string& name, int line) const;
    // A node's key as the factory reads it.
    struct NodeKey {
        const KeyDef& key;
        std::string name;
        std::string kind;  // lower case
        int kindLine;
        VirtualBus* bus;
        std::string busName;
    };
    void BuildNodeOfKind(const NodeKey& n, Bench::NodeEntry* entry);
    std::unique_ptr<BusNode> BuildEcho(const KeyDef& key, const std::string& name);
    std::unique_ptr<BusNode> BuildGenerator(const KeyDef& key, const std::string& name);
    std::unique_ptr<BusNode> BuildRecorder(const KeyDef& key, const std::string& name, VirtualBus* bus,
                                           const std::string& busName);
    std::unique_ptr<RecorderFile> OpenRecorderFile(const Values& v, const std::string& what, VirtualBus* bus,
                                                   const std::string& busName);
    std::unique_ptr<BusNode> BuildFaulty(const KeyDef& key, const std::string& name, VirtualBus* bus);
    std::unique_ptr<BusNode> BuildPlayer(const KeyDef& key, const std::string& name);
    std::unique_ptr<BusNode> BuildMonitor(const KeyDef& key, const std::string& name, VirtualBus* bus,
                                          const std::string& busName);
    void BuildNetNode(const KeyDef& key, const std::string& kind, const std::string& name, VirtualBus* bus,
                      const std::string& busName, std::unique_ptr<BusNode>* node, StartFn* start, int* startLine);

    template <class T, class... Args>
    static std::unique_ptr<T> Allocate(int line, Args&&... args) {
        try {
            return std::make_unique<T>(std::forward<Args>(args)...);
        } catch (const std::bad_alloc&) {
            throw BuildError{line, "not enough memory for the node's buffers"};
        }
    }

    // Network nodes open their sockets when the bench starts (Bench::Start), so that a
    // bench can be built and looked at without taking ports; a port in use then fails
    // the boot at the node's line.
    template <class Node>
    static void Starting(std::unique_ptr<Node> built, const std::string& what, int line,
                         std::unique_ptr<BusNode>* node, StartFn* start, int* startLine) {
        Node* raw = built.get();
        *node = std::move(built);
        *start = [raw, what](std::string* why) {
            if (raw->Start(why)) return true;
            *why = what + ": " + *why;
            return false;
        };
        *startLine = line;
    }

    const cehal::BenchDocument& doc_;
    Bench* bench_ = nullptr;
    std::vector<KeyDef> keys_;
    std::vector<const KeyDef*> busKeys_, nodeKeys_, cardKeys_;
    uint64_t reserved_ = 0;  // bytes of node buffers so far
};

// What the nodes of one bench may hold in buffers together.
constexpr uint64_t kBenchMemoryBytes = 256ull * 1024 * 1024;

}  // namespace hw
