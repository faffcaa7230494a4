// The recording backend: the system's backend, its traffic told to the recorder as it goes by.
#include "device/RecordingBackend.h"

#include "platform/Trace.h"

namespace dev {

namespace {

// Wraps an open connection so that its traffic reaches the recorder. It owns the inner connection
// and shares the recorder, so a connection that outlives its backend can still report.
class RecordingConnection final : public IHidConnection {
  public:
    RecordingConnection(std::unique_ptr<IHidConnection> inner, const std::wstring& path,
                        std::shared_ptr<Recorder> recorder)
        : m_inner(std::move(inner)), m_path(plat::Narrow(path)), m_recorder(std::move(recorder)) {}

    bool GetAttributes(uint16_t& vendorId, uint16_t& productId) override {
        return m_inner->GetAttributes(vendorId, productId);
    }
    bool Write(const Report& report) override {
        // The inner call goes first because the note carries its outcome; a failed write is noted
        // too, with ok false.
        const bool ok = m_inner->Write(report);
        m_recorder->Wrote(m_path, report, ok);
        return ok;
    }
    uint32_t Read(Report& report, uint32_t timeoutMs) override {
        // The report is filled by this call, so the recorder can be told only afterwards. Timeouts
        // and errors are passed on as well, told apart by the result.
        const uint32_t result = m_inner->Read(report, timeoutMs);
        m_recorder->ReadDone(m_path, result, report);
        return result;
    }

  private:
    std::unique_ptr<IHidConnection> m_inner;
    std::string m_path;
    std::shared_ptr<Recorder> m_recorder;
};

// Notes each notification, then hands it on as it came (with its path where it had one).
// Posting to a sink, not a window: the Windows backend's messages to the dialog's window pass
// it by, which is why only the Linux program records.
class RecordingSink final : public IInterfaceEventSink {
  public:
    RecordingSink(plat::IDeviceEventSink* target, std::shared_ptr<Recorder> recorder)
        : m_target(target), m_recorder(std::move(recorder)) {}

    void PostDeviceChange(uint32_t code) override {
        // An empty path stands for a notification that did not say which interface it meant.
        m_recorder->Notified(code, {});
        m_target->PostDeviceChange(code);
    }
    void* NotificationWindow() override { return m_target->NotificationWindow(); }
    void PostInterfaceChange(uint32_t code, const std::wstring& path) override {
        m_recorder->Notified(code, path);
        // A target that takes plain device changes only still gets the code; the path is then kept
        // in the recording alone.
        if (auto* detailed = dynamic_cast<IInterfaceEventSink*>(m_target)) {
            detailed->PostInterfaceChange(code, path);
        } else {
            m_target->PostDeviceChange(code);
        }
    }

  private:
    // Not owned: the target must outlive the registration that holds this sink.
    plat::IDeviceEventSink* m_target;
    std::shared_ptr<Recorder> m_recorder;
};

// The system's registration goes before the sink it posts to.
struct RecordingRegistration final : INotifyRegistration {
    std::unique_ptr<RecordingSink> sink;
    // Declared after the sink, so the reverse order of destruction agrees with the explicit reset.
    // Were the sink freed first, a late notification would call into freed memory.
    std::unique_ptr<INotifyRegistration> inner;
    ~RecordingRegistration() override { inner.reset(); }
};

class RecordingBackend final : public IHidBackend {
  public:
    RecordingBackend(std::unique_ptr<IHidBackend> inner, std::shared_ptr<Recorder> recorder)
        : m_inner(std::move(inner)), m_recorder(std::move(recorder)) {}

    std::vector<std::wstring> EnumerateInterfaces() override {
        std::vector<std::wstring> paths = m_inner->EnumerateInterfaces();
        // The recorder gets the inner backend, so what it asks about an interface does not pass
        // through this wrapper.
        m_recorder->Listed(*m_inner, paths);
        return paths;
    }
    std::unique_ptr<IHidConnection> Open(const std::wstring& path, OpenAccess access) override {
        std::unique_ptr<IHidConnection> connection = m_inner->Open(path, access);
        if (!connection) {
            // The reason is fetched right after the failed open, before a later open can replace
            // it. Successful opens leave no event.
            m_recorder->OpenFailed(path, access, m_inner->LastOpenProblem());
            return nullptr;
        }
        return std::make_unique<RecordingConnection>(std::move(connection), path, m_recorder);
    }
    std::unique_ptr<INotifyRegistration> RegisterNotification(
        plat::IDeviceEventSink* sink) override {
        // Without a sink there is nothing to note, and RecordingSink calls its target without a
        // null check.
        if (!sink) return m_inner->RegisterNotification(nullptr);
        auto registration = std::make_unique<RecordingRegistration>();
        registration->sink = std::make_unique<RecordingSink>(sink, m_recorder);
        // The sink must exist before the system learns of it. If registering fails, the sink is
        // freed with the wrapper and the caller gets null, as from the inner backend.
        registration->inner = m_inner->RegisterNotification(registration->sink.get());
        if (!registration->inner) return nullptr;
        return registration;
    }
    std::wstring LastOpenProblem() override { return m_inner->LastOpenProblem(); }
    bool Describe(const std::wstring& path, InterfaceFacts& facts) override {
        return m_inner->Describe(path, facts);
    }

  private:
    std::unique_ptr<IHidBackend> m_inner;
    std::shared_ptr<Recorder> m_recorder;
};

}  // namespace

std::unique_ptr<IHidBackend> MakeRecordingBackend(std::unique_ptr<IHidBackend> inner,
                                                  std::shared_ptr<Recorder> recorder) {
    return std::make_unique<RecordingBackend>(std::move(inner), std::move(recorder));
}

}  // namespace dev
