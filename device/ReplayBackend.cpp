// The replay's backends: the seam CHid sees, each call handed to the recording being played.
#include "device/ReplayBackend.h"

#include "platform/Trace.h"

namespace dev {

namespace {

// Carries nothing but the path: the position in the recording lives in the shared Replay, so
// connections on one path move through the same events. The shared_ptr keeps the replay alive
// while a connection is held.
class ReplayConnection final : public IHidConnection {
  public:
    ReplayConnection(std::shared_ptr<Replay> replay, std::string path)
        : m_replay(std::move(replay)), m_path(std::move(path)) {}

    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        // Looked up afresh on each call, so the answer follows the listing as it stands now. An
        // unknown path, or an interface recorded without IDs, gives false and leaves both outputs
        // untouched.
        const std::optional<Replay::Listed> listed = m_replay->Find(m_path);
        if (!listed || !listed->iface.idsKnown) return false;
        vendorId = listed->iface.vendorId;
        productId = listed->iface.productId;
        return true;
    }
    bool Write(const Report& report) override { return m_replay->Write(m_path, report); }
    uint32_t Read(Report& report, uint32_t timeoutMs) override {
        return m_replay->Read(m_path, report, timeoutMs);
    }

  private:
    std::shared_ptr<Replay> m_replay;
    std::string m_path;
};

// The object's lifetime is the subscription: the constructor adds the sink, the destructor takes
// it out. The sink is borrowed and has to outlive this object.
class ReplayRegistration final : public INotifyRegistration {
  public:
    ReplayRegistration(std::shared_ptr<Replay> replay, plat::IDeviceEventSink* sink)
        : m_replay(std::move(replay)), m_sink(sink) {
        m_replay->AddSink(m_sink);
    }
    ~ReplayRegistration() override { m_replay->RemoveSink(m_sink); }

  private:
    std::shared_ptr<Replay> m_replay;
    plat::IDeviceEventSink* m_sink;
};

class ReplayBackend final : public IHidBackend {
  public:
    explicit ReplayBackend(std::shared_ptr<Replay> replay) : m_replay(std::move(replay)) {}

    std::vector<std::wstring> EnumerateInterfaces() override {
        // Due arrivals and removals have to be applied first, or the list would show the bus as it
        // was earlier.
        m_replay->PlayDue();
        std::vector<std::wstring> paths;
        for (const std::string& path : m_replay->ListedPaths()) paths.push_back(plat::Widen(path));
        std::lock_guard<std::mutex> guard(m_lock);
        // A new listing drops the text of an earlier refusal; a successful Open leaves it in
        // place.
        m_problem.clear();
        return paths;
    }
    std::unique_ptr<IHidConnection> Open(const std::wstring& path, OpenAccess access) override {
        // The replay takes the access as a word; anything but read or write counts as a probe.
        const char* name = access == OpenAccess::kRead    ? "read"
                           : access == OpenAccess::kWrite ? "write"
                                                          : "probe";
        std::string problem;
        const std::string narrow = plat::Narrow(path);
        m_replay->PlayDue();
        if (!m_replay->Open(narrow, name, problem)) {
            // Taken just for the store: the replay has already filled the local `problem`, so
            // m_lock is not held during the call into it.
            std::lock_guard<std::mutex> guard(m_lock);
            m_problem = plat::Widen(problem);
            return nullptr;
        }
        return std::make_unique<ReplayConnection>(m_replay, narrow);
    }
    std::unique_ptr<INotifyRegistration> RegisterNotification(
        plat::IDeviceEventSink* sink) override {
        if (!sink) return nullptr;
        return std::make_unique<ReplayRegistration>(m_replay, sink);
    }
    std::wstring LastOpenProblem() override {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_problem;
    }
    bool Describe(const std::wstring& path, InterfaceFacts& facts) override {
        m_replay->PlayDue();
        const std::optional<Replay::Listed> listed = m_replay->Find(plat::Narrow(path));
        if (!listed || !listed->iface.idsKnown) return false;
        facts.vendorId = listed->iface.vendorId;
        facts.productId = listed->iface.productId;
        facts.port = plat::Widen(listed->iface.port);
        facts.serial = plat::Widen(listed->iface.serial);
        return true;
    }

  private:
    std::shared_ptr<Replay> m_replay;
    std::mutex m_lock;
    std::wstring m_problem;
};

}  // namespace

std::unique_ptr<IHidBackend> Replay::MakeBackend() {
    // shared_from_this needs a Replay already owned by a shared_ptr; one on the stack would throw
    // std::bad_weak_ptr here.
    return std::make_unique<ReplayBackend>(shared_from_this());
}

}  // namespace dev
