// The host's window: its state, the widgets that show it, the posting to the user-interface
// thread and the end.
#include "gui/QtDialogHost.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <cerrno>
#include <optional>

#include "app/resource.h"
#include "gui/AppIcon.h"
#include "gui/GuiTexts.h"
#include "gui/UpdateWindow.h"
#include "platform/Trace.h"

namespace gui {

QtDialogHost::QtDialogHost()
    : m_uiThread(std::this_thread::get_id()), m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (m_wakeFd < 0) {
        ORV_TRACE("gui", "no eventfd (errno %d): posted work waits for the next user event\n",
                  errno);
        return;
    }
    m_notifier = new QSocketNotifier(m_wakeFd, QSocketNotifier::Read);
    QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] {
        uint64_t count = 0;
        // Non-blocking: a wake already taken reads nothing, and that is no error.
        if (read(m_wakeFd, &count, sizeof count) < 0 && errno != EAGAIN) {
            ORV_TRACE("gui", "reading the wake failed (errno %d)\n", errno);
        }
        RunPosted();
    });
}

QtDialogHost::~QtDialogHost() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_ended = true;
        for (const auto& waiting : m_waiting) Answer(*waiting, waiting->whenEnded);
        m_waiting.clear();
    }
    delete m_notifier;
    delete m_window.data();
    if (m_wakeFd >= 0) close(m_wakeFd);
}

void QtDialogHost::Open(plat::CDialogBase& dlg) {
    m_dlg = &dlg;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_ended = false;
    }
    UpdateWindow::Actions actions;
    actions.pressed = [this](int id) { OnButtonPressed(id); };
    actions.closeAsked = [this] { OnCloseAsked(); };
    m_window = new UpdateWindow(std::move(actions));
    SyncWidgets();
    dlg.OnInitDialog();
    SyncWidgets();
    if (!Ended()) {
        m_window->show();
        m_window->activateWindow();
        if (m_window->Button()->isEnabled()) m_window->Button()->setFocus(Qt::OtherFocusReason);
    }
    AfterPosted();
}

int QtDialogHost::RunModal(plat::CDialogBase& dlg) {
    Open(dlg);
    if (!Ended()) {
        QEventLoop loop;
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }
    return EndResult();
}

bool QtDialogHost::Ended() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_ended;
}

int QtDialogHost::EndResult() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_endResult;
}

void QtDialogHost::EndDialog(int result) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_ended = true;
        m_endResult = result;
        // Nobody is left to answer a question still waiting.
        for (const auto& waiting : m_waiting) Answer(*waiting, waiting->whenEnded);
        m_waiting.clear();
    }
    auto close = [this] {
        if (m_window) m_window->hide();
        if (m_loop) m_loop->quit();
    };
    if (OnUiThread()) {
        close();
    } else {
        PostToUiThread(close);
    }
}

void QtDialogHost::OnButtonPressed(int id) {
    if (m_dlg && !Ended()) m_dlg->OnCommand(id);
}

void QtDialogHost::OnCloseAsked() {
    if (!m_dlg || Ended()) return;
    if (m_dlg->OnCloseRequest()) EndDialog(plat::kIdCancel);
}

QtDialogHost::Item QtDialogHost::GetItem(int id) const {
    std::lock_guard<std::mutex> hold(m_lock);
    const auto it = m_items.find(id);
    return it == m_items.end() ? Item{} : it->second;
}

void QtDialogHost::Changed(int id, bool title) {
    if (OnUiThread()) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (title) {
                m_titleDirty = true;
            } else {
                m_dirty.insert(id);
            }
        }
        SyncWidgets();
        return;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    if (title) {
        m_titleDirty = true;
    } else {
        m_dirty.insert(id);
    }
    WakeLocked();
}

void QtDialogHost::SyncWidgets() {
    std::map<int, Item> items;
    std::optional<std::wstring> title;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (int id : m_dirty) items[id] = m_items[id];
        m_dirty.clear();
        if (m_titleDirty) title = m_title;
        m_titleDirty = false;
    }
    if (!m_window) return;
    if (title) m_window->setWindowTitle(FromWide(*title));
    for (const auto& [id, item] : items) {
        QWidget* control = m_window->Control(id);
        if (!control) continue;
        if (auto* label = qobject_cast<QLabel*>(control)) {
            label->setText(FromWide(item.text));
            m_window->TextChanged(id);
        } else if (auto* button = qobject_cast<QPushButton*>(control)) {
            button->setText(FromWide(item.text));
            m_window->TextChanged(id);
        } else if (auto* bar = qobject_cast<QProgressBar*>(control)) {
            bar->setRange(item.lower, item.upper);
            bar->setValue(item.pos);
        }
        const bool wasEnabled = control->isEnabled();
        control->setEnabled(item.enabled);
        if (control->isHidden() == item.visible) control->setVisible(item.visible);
        if (item.enabled && !wasEnabled && control == m_window->Button()) m_window->ButtonEnabled();
    }
}

void QtDialogHost::SetWindowText(const std::wstring& text) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_title = text;
    }
    Changed(0, true);
}

std::wstring QtDialogHost::GetWindowText() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_title;
}

void QtDialogHost::SetItemText(int id, const std::wstring& text) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_items[id].text = text;
    }
    Changed(id);
}

void QtDialogHost::EnableItem(int id, bool enable) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_items[id].enabled = enable;
    }
    Changed(id);
}

bool QtDialogHost::IsItemEnabled(int id) { return GetItem(id).enabled; }

void QtDialogHost::ShowItem(int id, bool show) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_items[id].visible = show;
    }
    Changed(id);
}

void QtDialogHost::SetProgressRange(int id, int lower, int upper) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_items[id].lower = lower;
        m_items[id].upper = upper;
    }
    Changed(id);
}

void QtDialogHost::SetProgressPos(int id, int pos) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Item& item = m_items[id];
        // The bar is set once per chunk, its position moves about a hundred times: only the
        // moves wake the window, which then draws the latest.
        if (item.pos == pos) return;
        item.pos = pos;
    }
    Changed(id);
}

void QtDialogHost::SetIcons() {
    if (m_window) m_window->setWindowIcon(AppIcon());
}

void QtDialogHost::PostToUiThread(std::function<void()> task) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_tasks.push_back(std::move(task));
    WakeLocked();
}

void QtDialogHost::PostDeviceChange(uint32_t code) {
    PostToUiThread([this, code] {
        if (m_dlg && !Ended()) m_dlg->OnDeviceChange(code, 0);
    });
}

void QtDialogHost::WakeLocked() {
    if (m_wakePending || m_wakeFd < 0) return;
    m_wakePending = true;
    const uint64_t one = 1;
    if (write(m_wakeFd, &one, sizeof one) < 0) {
        ORV_TRACE("gui", "waking the window failed (errno %d)\n", errno);
    }
}

int QtDialogHost::RunPosted() {
    size_t budget = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_wakePending = false;
        // What is posted from now on has a wake of its own: this run takes what is there.
        budget = m_tasks.size();
    }
    // One task at a time from the front of the one queue. A task may open a box, whose own
    // loop runs the tasks posted after it: in the order they were posted, the ones already
    // waiting here first, and this loop goes on with whatever is left once the box has closed.
    int ran = 0;
    // A wake with nothing posted brings the widgets the state set meanwhile (the bar, a title).
    SyncWidgets();
    for (; budget > 0; --budget) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_tasks.empty()) break;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        SyncWidgets();
        task();
        ++ran;
    }
    AfterPosted();
    return ran;
}

bool QtDialogHost::Asking() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_asking && !m_ended;
}

void QtDialogHost::StopAsking() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_asking = false;
    }
    // Each dialog's own loop ends once this returns: the box, the file dialog, the choice.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog && dialog != m_window && dialog->isVisible()) dialog->reject();
    }
}

int QtDialogHost::AskOnUi(std::function<int()> task, int whenEnded) {
    if (OnUiThread()) return Asking() ? task() : whenEnded;
    auto waiting = std::make_shared<Waiting>();
    waiting->whenEnded = whenEnded;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_ended || !m_asking) return whenEnded;
        m_waiting.push_back(waiting);
        m_tasks.push_back([this, waiting, task = std::move(task)] {
            const int answer = Asking() ? task() : waiting->whenEnded;
            std::lock_guard<std::mutex> hold(m_lock);
            Answer(*waiting, answer);
            std::erase(m_waiting, waiting);
        });
        WakeLocked();
    }
    // The user's time: a question stays open as long as the user leaves it open, and ends with
    // the window at the latest.
    std::unique_lock<std::mutex> hold(waiting->lock);
    waiting->answered.wait(hold, [&] { return waiting->done; });
    return waiting->answer;
}

void QtDialogHost::Answer(Waiting& waiting, int answer) {
    {
        std::lock_guard<std::mutex> hold(waiting.lock);
        if (waiting.done) return;
        waiting.done = true;
        waiting.answer = answer;
    }
    waiting.answered.notify_all();
}

}  // namespace gui
