// The Windows window layer linked into a program with a plain child window in place of the UI
// engine, so that the layer, its resources and its one export link for Windows.
#include "win32_window.h"

namespace {

using namespace wendloper::runner;

class StubContent final : public EngineContent {
public:
    bool Create(int width, int height) override
    {
        view_ = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height, HWND_MESSAGE, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
        return view_ != nullptr;
    }
    HWND View() override { return view_; }
    std::optional<LRESULT> HandleTopLevelMessage(HWND, UINT, WPARAM, LPARAM) override { return std::nullopt; }
    void ReloadSystemFonts() override {}
    void OnNextFrame(std::function<void()> callback) override { callback(); }
    void ForceRedraw() override {}
    RunnerMessenger &Messenger() override { return messenger_; }
    const void *Registrar(const char *) override { return &messenger_; }
    void Destroy() override
    {
        if (view_) {
            ::DestroyWindow(view_);
            view_ = nullptr;
        }
    }

private:
    HWND view_ = nullptr;
    RunnerMessenger messenger_;
};

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    return RunWindowsProgram(std::make_unique<StubContent>());
}
