// Processors: the device has one, so its threads (the application's, the drivers', the
// platform's interrupt delivery) share one host processor, where a hand-off between them
// is a same-processor switch instead of a cross-processor wake-up; the emulated hardware's
// threads run on the others, as the bus and the controller run beside the device's CPU.
// Also the hint for the drivers' short spin-waits.
#include <sched.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ce_crt.h"
#include "internal.h"
#include "locks.h"

namespace ceplat {
namespace {

constexpr char kRequestVariable[] = "CE_DEVICE_CPU";
constexpr char kBenchValue[] = "DeviceCpu";

// What a request names: the default, floating, one processor, or nothing readable.
struct Request {
    enum class Kind { Default, None, Cpu, Bad } kind = Kind::Default;
    int cpu = -1;
};

Request ReadRequest(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return {};
    if (text.size() == 4 && EqualsNoCase(Utf8ToUtf16(text), u"none")) return {Request::Kind::None};
    // CPU_SETSIZE bounds what one affinity mask can name.
    int cpu = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || cpu >= CPU_SETSIZE) return {Request::Kind::Bad};
        cpu = cpu * 10 + (c - '0');
    }
    if (cpu >= CPU_SETSIZE) return {Request::Kind::Bad};
    return {Request::Kind::Cpu, cpu};
}

// "0-3,6": the processors a note names.
std::string CpuList(const std::vector<int>& cpus) {
    std::string out;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(cpus[i]);
        if (j > i) out += '-' + std::to_string(cpus[j]);
        i = j + 1;
    }
    return out;
}

cpu_set_t MaskOf(const std::vector<int>& cpus) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int cpu : cpus) CPU_SET(cpu, &mask);
    return mask;
}

// 0, or the host's reason for refusing.
int SetAffinity(const std::vector<int>& cpus) {
    if (FaultHit(cetest::Fault::ProcessorAffinity)) return EPERM;
    const cpu_set_t mask = MaskOf(cpus);
    return sched_setaffinity(0, sizeof mask, &mask) == 0 ? 0 : errno;
}

void SayFloating(int error) {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    CePrintf("platform: the host refuses to keep threads on chosen processors (%s): threads float "
             "over every processor instead\n",
             std::strerror(error));
}

struct Placement {
    Mutex mutex;
    bool chosen CE_GUARDED_BY(mutex) = false;
    cetest::ProcessorPlan plan CE_GUARDED_BY(mutex);
};

// The bench's request; false with "file:line: problem" when the value is unreadable.
bool BenchRequest(const cehal::BenchDocument& doc, std::string* request, std::string* error) {
    for (const cehal::BenchKey& key : doc.keys) {
        if (!EqualsNoCase(key.path, cehal::kBenchHardwareKey)) continue;
        for (const cehal::BenchValue& value : key.values) {
            if (!EqualsNoCase(value.name, u"DeviceCpu")) continue;
            DWORD number = 0;
            if (value.type == REG_DWORD && value.data.size() == 4) {
                std::memcpy(&number, value.data.data(), 4);
                *request = std::to_string(number);
            } else if (value.type == REG_SZ) {
                std::u16string text(reinterpret_cast<const char16_t*>(value.data.data()), value.data.size() / 2);
                while (!text.empty() && text.back() == 0) text.pop_back();
                *request = Utf16ToUtf8(text);
            } else {
                *request = "?";
            }
            if (ReadRequest(*request).kind == Request::Kind::Bad) {
                *error = cehal::BenchMessage(doc.file, value.line,
                                             std::string(kBenchValue) +
                                                 " must be a processor number or \"none\"");
                return false;
            }
        }
    }
    return true;
}

// A 32-bit program on a 64-bit host is told the host's machine; under user-mode emulation
// it is told the emulated one. Emulated, the device's threads need most of a processor at
// a saturated bus, and one shared processor loses frames that floating threads do not.
bool Emulated() {
#if defined(__i386__)
    utsname host{};
    return uname(&host) == 0 && std::strcmp(host.machine, "x86_64") != 0;
#else
    return false;
#endif
}

std::vector<int> AllowedCpus(int* error) {
    std::vector<int> cpus;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) {
        *error = errno;
        return cpus;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
    return cpus;
}

}  // namespace

bool ChooseProcessors(const cehal::BenchDocument& doc, std::string* error) {
    auto& placement = Immortal<Placement>();
    MutexLock lock(placement.mutex);
    if (placement.chosen) return true;
    // A bad bench is an error whatever the environment says.
    std::string request, source = std::string("the bench's ") + kBenchValue;
    if (!BenchRequest(doc, &request, error)) return false;
    if (const char* env = std::getenv(kRequestVariable)) {
        request = env;
        source = kRequestVariable;
    }
    int refused = 0;
    const std::vector<int> allowed = AllowedCpus(&refused);
    cetest::ProcessorPlan plan;
    if (refused != 0) {
        SayFloating(refused);
    } else {
        plan = cetest::PlanProcessors(allowed, request, source, sched_getcpu(), Emulated());
        if (!plan.note.empty()) CePrintf("platform: %s\n", plan.note.c_str());
        // The booting thread is the application's: the first of the device's threads.
        if (plan.deviceCpu >= 0 && (refused = SetAffinity({plan.deviceCpu})) != 0) {
            SayFloating(refused);
            plan = cetest::ProcessorPlan{};
        }
    }
    placement.plan = plan;
    placement.chosen = true;
    return true;
}

void PlaceDeviceThread() {
    auto& placement = Immortal<Placement>();
    int cpu;
    {
        MutexLock lock(placement.mutex);
        cpu = placement.plan.deviceCpu;
    }
    if (cpu < 0) return;
    if (int refused = SetAffinity({cpu})) SayFloating(refused);
}

}  // namespace ceplat

namespace cetest {

ProcessorPlan PlanProcessors(const std::vector<int>& allowed, const std::string& request,
                             const std::string& source, int current, bool emulated) {
    using Kind = ceplat::Request::Kind;
    ProcessorPlan plan;
    ceplat::Request wanted = ceplat::ReadRequest(request);
    if (wanted.kind == Kind::Bad) {
        plan.note = source + " \"" + request + "\" is neither a processor number nor none: ignored";
        wanted = {};
    }
    if (wanted.kind == Kind::None || allowed.empty()) return plan;
    int device = -1;
    if (wanted.kind == Kind::Cpu) {
        for (int cpu : allowed)
            if (cpu == wanted.cpu) device = cpu;
        if (device < 0) {
            plan.note = source + " names processor " + std::to_string(wanted.cpu) +
                        ", which this process may not use (" + ceplat::CpuList(allowed) +
                        "): the device's threads float";
            return plan;
        }
    } else {
        // With one processor there is nothing to keep apart.
        if (allowed.size() < 2 || emulated) return plan;
        // Where the booting thread runs now: processes that boot at once spread as the
        // host's scheduler spread them, rather than all meeting on one processor.
        device = allowed.front();
        for (int cpu : allowed)
            if (cpu == current) device = cpu;
    }
    plan.deviceCpu = device;
    for (int cpu : allowed)
        if (cpu != device) plan.hardwareCpus.push_back(cpu);
    if (plan.hardwareCpus.empty()) plan.hardwareCpus.push_back(device);
    return plan;
}

int DeviceProcessor() {
    auto& placement = ceplat::Immortal<ceplat::Placement>();
    ceplat::MutexLock lock(placement.mutex);
    return placement.plan.deviceCpu;
}

}  // namespace cetest

namespace cehal {

void PlaceHardwareThread() {
    auto& placement = ceplat::Immortal<ceplat::Placement>();
    std::vector<int> cpus;
    {
        ceplat::MutexLock lock(placement.mutex);
        cpus = placement.plan.hardwareCpus;
    }
    if (cpus.empty()) return;
    if (int refused = ceplat::SetAffinity(cpus)) ceplat::SayFloating(refused);
}

void PlaceDeviceThread() { ceplat::PlaceDeviceThread(); }

}  // namespace cehal

extern "C" {

void WINAPI YieldProcessor(void) {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

}  // extern "C"
