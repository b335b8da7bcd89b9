// The wizard's window on Windows: one native control per control of the form's model, kept in step
// with the model at every Refresh, and the user's actions handed to the form inside the loop's guard.
//
// The controls are all direct children of the window, like the controls that the form parents
// itself: the model says where each one is in the form's client area and whether it shows, so a
// control that goes back into its tab sheet is simply hidden. The panel of buttons and the page
// store have no window of their own. The window is not a dialog of the dialog manager but takes a
// dialog's keys through IsDialogMessage in the loop: Tab in the model's tab order (the children's
// Z order), Enter for the default button that the window names on DM_GETDEFID, Escape as IDCANCEL.
#include "wizard/Win32View.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "packed/Exception.h"
#include "wizard/hovedTexts.h"

// Last: windows.h defines macros (WM_USER, MessageBox) that must not meet the project's headers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <commctrl.h>
#undef MessageBox

namespace zav {

namespace {

constexpr wchar_t kWindowClass[] = L"ZavInternettsjekk";
constexpr int kFirstControlId = 100;  // clear of IDOK and IDCANCEL, which the dialog keys send
constexpr int kFontPoints = 8;

// The length of the UTF-8 sequence at `at` (2 to 4), or 0 when the bytes there are not one.
size_t Utf8SequenceAt(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    uint32_t code = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::wstring CaptionText(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        size_t length = c < 0x80 ? 1 : Utf8SequenceAt(text, at);
        const UINT codePage = length == 0 ? CP_ACP : CP_UTF8;
        if (length == 0) length = 1;
        wchar_t units[2];
        const int count = ::MultiByteToWideChar(codePage, 0, text.data() + at, static_cast<int>(length), units, 2);
        if (count > 0) wide.append(units, static_cast<size_t>(count));
        at += length;
    }
    return wide;
}

namespace {

std::wstring Wide(const std::string& text) { return CaptionText(text); }

std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int count =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(count > 0 ? count : 0), '\0');
    if (count > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), count, nullptr,
                              nullptr);
    return utf8;
}

std::string WindowText(HWND hwnd) {
    const int length = ::GetWindowTextLengthW(hwnd);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const int got = ::GetWindowTextW(hwnd, text.data(), length + 1);
    text.resize(static_cast<size_t>(got > 0 ? got : 0));
    return Utf8(text);
}

COLORREF ToColorRef(uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// Whether the control takes input: it and every parent up to the form are enabled.
bool EnabledThroughParents(const TControl& control) {
    for (const TControl* c = &control; c != nullptr; c = c->Parent()) {
        if (!c->Enabled) return false;
        if (c->Kind == ControlKind::Form) break;
    }
    return true;
}

// Owns a GDI font.
class FontHandle {
public:
    FontHandle() = default;
    explicit FontHandle(HFONT font) : font_(font) {}
    ~FontHandle() {
        if (font_ != nullptr) ::DeleteObject(font_);
    }
    FontHandle(const FontHandle&) = delete;
    FontHandle& operator=(const FontHandle&) = delete;
    FontHandle& operator=(FontHandle&& other) noexcept {
        std::swap(font_, other.font_);
        return *this;
    }
    HFONT Get() const { return font_; }

private:
    HFONT font_ = nullptr;
};

// The form's font: "MS Sans Serif", 8 points at the screen's resolution.
HFONT MakeFont(bool bold) {
    HDC screen = ::GetDC(nullptr);
    const int height = -::MulDiv(kFontPoints, screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSY) : 96, 72);
    if (screen != nullptr) ::ReleaseDC(nullptr, screen);
    return ::CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                         OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS,
                         L"MS Sans Serif");
}

TMouseButton MouseButtonOf(UINT msg) {
    switch (msg) {
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
            return TMouseButton::Right;
        case WM_MBUTTONDOWN:
        case WM_MBUTTONUP:
            return TMouseButton::Middle;
        default:
            return TMouseButton::Left;
    }
}

}  // namespace

bool Win32WindowWanted() {
    if (std::getenv("ZAV_NO_GUI") != nullptr) return false;
    // Windows always has a desktop; Wine without a display has none, and makes no top-level window.
    HWND probe = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr);
    if (probe == nullptr) return false;
    ::DestroyWindow(probe);
    return true;
}

struct TWin32View::Impl {
    // One control of the model, its window, and what the window shows now.
    struct Item {
        TControl* control;
        HWND hwnd;
        int id;
        std::string text;  // the text the window holds (an edit box's as last typed or set)
        int left = 0, top = 0, width = 0, height = 0;
        bool bold = false;
        uint32_t color = kColorWindowText;
        int position = -1;
    };

    Impl(TWin32View& view, TMessageLoop& loop) : view(view), loop(loop) {}

    // Runs a handler of the form the way the loop runs every event, then shows what it changed.
    void Event(const std::function<void()>& event) {
        loop.Guard(event);
        view.Refresh();
    }

    void Create(TControl& control);
    void Sync(Item& item);
    void ApplyTabOrder();
    void KeepFocusUsable();
    Item* Find(HWND hwnd);
    Item* Find(int id);
    Item* Find(const std::string& name);
    bool InBetaLabel(int x, int y);
    void Mouse(UINT msg, WPARAM wParam, LPARAM lParam);
    void Command(int id, int code);
    LRESULT ControlColor(HDC dc, HWND control, bool edit);
    void DrawBetaLabel(const DRAWITEMSTRUCT& draw);
    LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    TWin32View& view;
    TMessageLoop& loop;
    TInternettsjekk* form = nullptr;
    TControl* formControl = nullptr;
    HWND window = nullptr;
    FontHandle font;
    FontHandle boldFont;
    std::vector<Item> items;
    std::vector<HWND> zOrder;  // the order last given to the children
    int defaultId = 0;         // NesteBtn's
    bool appStartCursor = false;
    bool betaCaptured = false;  // a press began on BetaLabel; its release goes there too
    bool settingText = false;   // the view itself is writing an edit box's text
    HWND savedFocus = nullptr;  // the focus while the window is inactive
};

void TWin32View::Impl::Create(TControl& control) {
    const wchar_t* windowClass = nullptr;
    DWORD style = WS_CHILD | WS_CLIPSIBLINGS;
    DWORD exStyle = 0;
    switch (control.Kind) {
        case ControlKind::Form:
        case ControlKind::PageControl:
        case ControlKind::TabSheet:
        case ControlKind::Panel:
            return;  // the window itself, the store of pages, and the panel without a bevel
        case ControlKind::Bevel:
            windowClass = L"STATIC";
            style |= SS_ETCHEDHORZ;
            break;
        case ControlKind::Button:
            windowClass = L"BUTTON";
            style |= WS_TABSTOP | (control.Name == "NesteBtn" ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
            break;
        case ControlKind::Label:
            windowClass = L"STATIC";
            // Server texts may hold an ampersand: it is shown, never taken as a mnemonic. BetaLabel
            // is drawn here, its text centred vertically, which a static control cannot do with
            // word wrap.
            if (control.Name == "BetaLabel") {
                style |= SS_OWNERDRAW;
            } else {
                style |= SS_NOPREFIX | (control.WordWrap ? SS_LEFT : SS_LEFTNOWORDWRAP);
            }
            break;
        case ControlKind::Edit:
            windowClass = L"EDIT";
            style |= WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL;
            exStyle |= WS_EX_CLIENTEDGE;
            break;
        case ControlKind::GroupBox:
            windowClass = L"BUTTON";
            style |= BS_GROUPBOX;
            break;
        case ControlKind::ProgressBar:
            windowClass = PROGRESS_CLASSW;
            break;
    }
    const int id = kFirstControlId + static_cast<int>(items.size());
    HWND hwnd = ::CreateWindowExW(exStyle, windowClass, L"", style, control.AbsoluteLeft(), control.AbsoluteTop(),
                                  control.Width, control.Height, window,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr),
                                  nullptr);
    if (hwnd == nullptr) throw Exception("Klarer ikke å lage kontrollen " + control.Name);
    ::SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(control.Bold ? boldFont.Get() : font.Get()), FALSE);
    if (control.Kind == ControlKind::ProgressBar) ::SendMessageW(hwnd, PBM_SETRANGE32, 0, 100);
    if (control.Name == "NesteBtn") defaultId = id;
    Item item{&control, hwnd, id, std::string()};
    item.left = control.AbsoluteLeft();
    item.top = control.AbsoluteTop();
    item.width = control.Width;
    item.height = control.Height;
    item.bold = control.Bold;
    items.push_back(item);
}

void TWin32View::Impl::Sync(Item& item) {
    const TControl& c = *item.control;
    const int left = c.AbsoluteLeft(), top = c.AbsoluteTop();
    if (left != item.left || top != item.top || c.Width != item.width || c.Height != item.height) {
        ::SetWindowPos(item.hwnd, nullptr, left, top, c.Width, c.Height, SWP_NOZORDER | SWP_NOACTIVATE);
        item.left = left;
        item.top = top;
        item.width = c.Width;
        item.height = c.Height;
    }
    if (c.Kind == ControlKind::ProgressBar) {
        if (c.Position != item.position) {
            ::SendMessageW(item.hwnd, PBM_SETPOS, static_cast<WPARAM>(c.Position), 0);
            item.position = c.Position;
        }
    } else if (c.Caption != item.text) {
        // An edit box reports its change back (EN_CHANGE); the model has that text already.
        settingText = true;
        ::SetWindowTextW(item.hwnd, Wide(c.Caption).c_str());
        settingText = false;
        item.text = c.Caption;
        if (c.Name == "BetaLabel") ::InvalidateRect(item.hwnd, nullptr, TRUE);
    }
    if (c.Bold != item.bold) {
        ::SendMessageW(item.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(c.Bold ? boldFont.Get() : font.Get()), TRUE);
        item.bold = c.Bold;
    }
    if (c.FontColor != item.color) {
        item.color = c.FontColor;
        ::InvalidateRect(item.hwnd, nullptr, TRUE);  // the colour is asked for at the next paint
    }
    const bool enabled = EnabledThroughParents(c);
    if (enabled != (::IsWindowEnabled(item.hwnd) != FALSE)) ::EnableWindow(item.hwnd, enabled ? TRUE : FALSE);
    // Last, so that a control appears with its new text and place.
    const bool showing = c.Showing();
    if (showing != (::IsWindowVisible(item.hwnd) != FALSE)) ::ShowWindow(item.hwnd, showing ? SW_SHOWNA : SW_HIDE);
}

void TWin32View::Impl::ApplyTabOrder() {
    // The model's tab order, container by container from the form down. Among siblings with the
    // same TabOrder the one parented last goes first: the form gives KundenummerEdit TabOrder 0
    // when it moves it onto itself, ahead of the panel of buttons.
    std::vector<HWND> order;
    std::function<void(const TControl&)> walk = [&](const TControl& parent) {
        std::vector<TControl*> children = parent.Children();
        std::reverse(children.begin(), children.end());
        std::stable_sort(children.begin(), children.end(),
                         [](const TControl* a, const TControl* b) { return a->TabOrder < b->TabOrder; });
        for (TControl* child : children) {
            for (const Item& item : items) {
                if (item.control == child) order.push_back(item.hwnd);
            }
            walk(*child);
        }
    };
    walk(*formControl);
    // Group boxes at the bottom: every window is clipped by the siblings above it, so the controls
    // inside a group box stay on top of its frame.
    std::stable_partition(order.begin(), order.end(), [&](HWND hwnd) {
        const Item* item = Find(hwnd);
        return item == nullptr || item->control->Kind != ControlKind::GroupBox;
    });
    if (order == zOrder) return;
    HWND after = HWND_TOP;
    for (HWND hwnd : order) {
        ::SetWindowPos(hwnd, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
        after = hwnd;
    }
    zOrder = order;
}

void TWin32View::Impl::KeepFocusUsable() {
    // A control that loses its state while it has the focus (NesteBtn, disabled by its own press)
    // passes the focus on, as the dialog manager would, so that the keys keep working.
    HWND focus = ::GetFocus();
    if (focus == nullptr || ::GetParent(focus) != window) return;
    if (::IsWindowEnabled(focus) && ::IsWindowVisible(focus)) return;
    HWND next = ::GetNextDlgTabItem(window, focus, FALSE);
    ::SetFocus(next != nullptr && next != focus ? next : window);
}

TWin32View::Impl::Item* TWin32View::Impl::Find(HWND hwnd) {
    for (Item& item : items) {
        if (item.hwnd == hwnd) return &item;
    }
    return nullptr;
}

TWin32View::Impl::Item* TWin32View::Impl::Find(int id) {
    for (Item& item : items) {
        if (item.id == id) return &item;
    }
    return nullptr;
}

TWin32View::Impl::Item* TWin32View::Impl::Find(const std::string& name) {
    for (Item& item : items) {
        if (item.control->Name == name) return &item;
    }
    return nullptr;
}

bool TWin32View::Impl::InBetaLabel(int x, int y) {
    // BetaLabel takes the mouse in its whole rectangle, also while its text is empty. Static
    // controls let the mouse through to the window, so the window tests the rectangle itself.
    const Item* item = Find("BetaLabel");
    if (item == nullptr || !item->control->Showing()) return false;
    const TControl& c = *item->control;
    return x >= c.AbsoluteLeft() && x < c.AbsoluteLeft() + c.Width && y >= c.AbsoluteTop() &&
           y < c.AbsoluteTop() + c.Height;
}

void TWin32View::Impl::Mouse(UINT msg, WPARAM wParam, LPARAM lParam) {
    const int x = static_cast<short>(LOWORD(lParam)), y = static_cast<short>(HIWORD(lParam));
    const bool ctrl = (wParam & MK_CONTROL) != 0;
    const TMouseButton button = MouseButtonOf(msg);
    const bool down = msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN || msg == WM_MBUTTONDOWN;
    if (down) {
        if (!InBetaLabel(x, y)) return;
        // The release goes to the label it was pressed on, wherever the mouse is by then.
        ::SetCapture(window);
        betaCaptured = true;
        Event([&] { form->BetaLabelMouseDown(button, ctrl); });
        return;
    }
    if (!betaCaptured) return;
    const TControl& label = *Find("BetaLabel")->control;
    const int relX = x - label.AbsoluteLeft(), relY = y - label.AbsoluteTop();
    if ((wParam & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON)) == 0) {
        betaCaptured = false;
        ::ReleaseCapture();  // before the handler, which may show a message box
    }
    Event([&] { form->BetaLabelMouseUp(button, ctrl, relX, relY); });
}

void TWin32View::Impl::Command(int id, int code) {
    if (id == IDCANCEL) {
        // Escape: the same way out as the close box.
        Event([this] { form->Close(); });
        return;
    }
    Item* item = Find(id);
    if (item == nullptr) return;
    const TControl& control = *item->control;
    if (control.Kind == ControlKind::Edit) {
        if (code == EN_CHANGE && !settingText) {
            item->text = WindowText(item->hwnd);
            item->control->Caption = item->text;
        }
        return;
    }
    if (control.Kind != ControlKind::Button || code != BN_CLICKED) return;
    // A press reaches the form only while the model has the button enabled and on screen.
    if (!control.Showing() || !EnabledThroughParents(control)) return;
    if (control.Name == "NesteBtn") {
        Event([this] { form->NesteBtnClick(); });
    } else if (control.Name == "TilbakeBtn") {
        Event([this] { form->TilbakeBtnClick(); });
    } else if (control.Name == "AvbrytBtn") {
        Event([this] { form->AvbrytBtnClick(); });
    }
}

LRESULT TWin32View::Impl::ControlColor(HDC dc, HWND control, bool edit) {
    const Item* item = Find(control);
    ::SetTextColor(dc, ToColorRef(item != nullptr ? item->control->FontColor : kColorWindowText));
    const int background = edit ? COLOR_WINDOW : COLOR_BTNFACE;
    ::SetBkColor(dc, ::GetSysColor(background));
    return reinterpret_cast<LRESULT>(::GetSysColorBrush(background));
}

void TWin32View::Impl::DrawBetaLabel(const DRAWITEMSTRUCT& draw) {
    const Item* item = Find(draw.hwndItem);
    ::FillRect(draw.hDC, &draw.rcItem, ::GetSysColorBrush(COLOR_BTNFACE));
    if (item == nullptr || item->control->Caption.empty()) return;
    const TControl& c = *item->control;
    const std::wstring text = Wide(c.Caption);
    HGDIOBJ previous = ::SelectObject(draw.hDC, c.Bold ? boldFont.Get() : font.Get());
    ::SetTextColor(draw.hDC, ToColorRef(c.FontColor));
    ::SetBkMode(draw.hDC, TRANSPARENT);
    const UINT format = DT_LEFT | DT_WORDBREAK | DT_NOPREFIX;
    RECT measured = draw.rcItem;
    ::DrawTextW(draw.hDC, text.c_str(), static_cast<int>(text.size()), &measured, format | DT_CALCRECT);
    RECT place = draw.rcItem;
    const int spare = (place.bottom - place.top) - (measured.bottom - measured.top);
    if (spare > 0) place.top += spare / 2;
    ::DrawTextW(draw.hDC, text.c_str(), static_cast<int>(text.size()), &place, format);
    ::SelectObject(draw.hDC, previous);
}

LRESULT TWin32View::Impl::Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    // The loop's own messages first: the engine's notifications, the form's own message, the
    // timer and the wake-up of posted calls.
    if (loop.HandleWindowMessage(msg, wParam, lParam)) {
        view.Refresh();
        return 0;
    }
    switch (msg) {
        case WM_COMMAND:
            Command(LOWORD(wParam), HIWORD(wParam));
            return 0;
        case DM_GETDEFID:
            // Asked by IsDialogMessage on Enter: NesteBtn. The dialog manager presses it only
            // while it is enabled.
            return MAKELRESULT(defaultId, DC_HASDEFID);
        case WM_CLOSE:
            // The close box: the form decides (FormCloseQuery); FormClosed hides the window.
            Event([this] { form->Close(); });
            return 0;
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN:
            return ControlColor(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), false);
        case WM_CTLCOLOREDIT:
            return ControlColor(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), true);
        case WM_DRAWITEM:
            DrawBetaLabel(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
            return TRUE;
        case WM_SETCURSOR:
            // The screen cursor: while the form has set the busy one it shows over every control.
            if (appStartCursor && LOWORD(lParam) == HTCLIENT) {
                ::SetCursor(::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_APPSTARTING)));
                return TRUE;
            }
            break;
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_MBUTTONUP:
            Mouse(msg, wParam, lParam);
            return 0;
        case WM_CAPTURECHANGED:
            betaCaptured = false;
            return 0;
        case WM_ACTIVATE:
            // As a dialog does: the focus goes back where it was when the window is active again.
            if (LOWORD(wParam) == WA_INACTIVE) {
                HWND focus = ::GetFocus();
                if (focus != nullptr && ::GetParent(focus) == window) savedFocus = focus;
            } else if (savedFocus != nullptr && ::IsWindowVisible(savedFocus) && ::IsWindowEnabled(savedFocus)) {
                ::SetFocus(savedFocus);
            } else if (HWND first = ::GetNextDlgTabItem(window, nullptr, FALSE)) {
                ::SetFocus(first);
            }
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(window, msg, wParam, lParam);
}

LRESULT CALLBACK TWin32View::Impl::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* impl = static_cast<Impl*>(create->lpCreateParams);
        impl->window = hwnd;
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
    }
    auto* impl = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_NCDESTROY) ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    if (impl == nullptr || impl->form == nullptr) return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    return impl->Handle(msg, wParam, lParam);
}

TWin32View::TWin32View(TMessageLoop& loop) : impl_(std::make_unique<Impl>(*this, loop)), loop_(loop) {}

TWin32View::~TWin32View() {
    if (impl_->window == nullptr) return;
    // The loop leaves the window first: what the window's queue still holds goes back to the
    // loop, streams and all, before the window (and its queue) is gone.
    loop_.UseWindow(nullptr);
    impl_->form = nullptr;
    ::DestroyWindow(impl_->window);
}

void TWin32View::Attach(TInternettsjekk& form) {
    for (const auto& control : form.Controls().All()) {
        if (control->Kind == ControlKind::Form) {
            impl_->formControl = control.get();
            break;
        }
    }
    if (impl_->formControl == nullptr) throw Exception("Skjemaet mangler i kontrollene");
    const TControl& formControl = *impl_->formControl;

    INITCOMMONCONTROLSEX common{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&common);
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    if (!::GetClassInfoExW(instance, kWindowClass, &windowClass)) {
        windowClass = WNDCLASSEXW{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = Impl::WindowProc;
        windowClass.hInstance = instance;
        windowClass.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        windowClass.hIcon = ::LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
        windowClass.lpszClassName = kWindowClass;
        if (::RegisterClassExW(&windowClass) == 0) throw Exception("Klarer ikke å registrere vindusklassen");
    }
    impl_->font = FontHandle(MakeFont(false));
    impl_->boldFont = FontHandle(MakeFont(true));

    // A dialog border: not resizable, no minimise or maximise box; the client area keeps the
    // form's size.
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT | WS_EX_APPWINDOW;
    RECT frame{0, 0, formControl.Width, formControl.Height};
    ::AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    HWND window = ::CreateWindowExW(exStyle, kWindowClass, Wide(formControl.Caption).c_str(), style, CW_USEDEFAULT,
                                    CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                    nullptr, instance, impl_.get());
    if (window == nullptr) throw Exception("Klarer ikke å lage vinduet");
    impl_->window = window;
    ::SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(impl_->font.Get()), FALSE);
    for (const auto& control : form.Controls().All()) impl_->Create(*control);
    impl_->form = &form;
    loop_.UseWindow(window);
    Refresh();
}

void TWin32View::Show() {
    HWND window = impl_->window;
    RECT frame{}, work{};
    ::GetWindowRect(window, &frame);
    if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0))
        work = RECT{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    ::SetWindowPos(window, nullptr, work.left + (work.right - work.left - width) / 2,
                   work.top + (work.bottom - work.top - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ::ShowWindow(window, SW_SHOW);
    ::SetForegroundWindow(window);
    ::UpdateWindow(window);
}

void TWin32View::Refresh() {
    if (impl_->window == nullptr || impl_->form == nullptr) return;
    const std::string& caption = impl_->formControl->Caption;
    if (caption != WindowText(impl_->window)) ::SetWindowTextW(impl_->window, Wide(caption).c_str());
    for (Impl::Item& item : impl_->items) impl_->Sync(item);
    impl_->ApplyTabOrder();
    impl_->KeepFocusUsable();
}

void TWin32View::PageShown(int) {
    // The form has moved the page's controls onto itself and refreshed; nothing else changes.
    Refresh();
}

platform::MessageAnswer TWin32View::MessageBox(const std::string& title, const std::string& text,
                                               platform::MessageButtons buttons) {
    UINT type = MB_OK;
    if (buttons == platform::MessageButtons::OkCancel) type = MB_OKCANCEL | MB_ICONWARNING;
    if (buttons == platform::MessageButtons::YesNo) type = MB_YESNO | MB_ICONQUESTION;
    if (title == hoved_text::kWarningTitle) type |= MB_ICONWARNING;
    // A carriage return breaks the line; the box wants CR LF.
    std::string lines;
    for (char c : platform::MessageLines(text)) {
        if (c == '\n') lines += '\r';
        lines += c;
    }
    // Owned by the window, so that the box is modal to it.
    const int answer = ::MessageBoxW(impl_->window, Wide(lines).c_str(), Wide(title).c_str(), type);
    switch (answer) {
        case IDCANCEL:
            return platform::MessageAnswer::Cancel;
        case IDYES:
            return platform::MessageAnswer::Yes;
        case IDNO:
            return platform::MessageAnswer::No;
        default:
            return platform::MessageAnswer::Ok;
    }
}

void TWin32View::SetCursor(TCursor cursor) {
    // The form's crAppStart is IDC_APPSTARTING, the arrow with an hourglass; crDefault is the
    // controls' own (the arrow, the edit box's I-beam).
    impl_->appStartCursor = cursor == TCursor::AppStart;
    POINT at{};
    if (impl_->window == nullptr || !::GetCursorPos(&at)) return;
    HWND under = ::WindowFromPoint(at);
    if (under != impl_->window && ::GetParent(under) != impl_->window) return;
    // Show the change now, not at the next mouse move.
    ::SendMessageW(under, WM_SETCURSOR, reinterpret_cast<WPARAM>(under), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
}

void TWin32View::FocusControl(TControl& control) {
    // The form may ask for the focus before it refreshes (a page's controls have just been moved
    // onto it): bring the controls up to date first, so that the control shows.
    Refresh();
    if (Impl::Item* item = impl_->Find(control.Name)) {
        ::SetFocus(item->hwnd);
        impl_->savedFocus = item->hwnd;
        if (control.Kind == ControlKind::Edit) ::SendMessageW(item->hwnd, EM_SETSEL, 0, -1);
    }
}

void TWin32View::FormClosed() {
    if (impl_->window != nullptr) ::ShowWindow(impl_->window, SW_HIDE);
    loop_.Quit();
}

void TWin32View::UnhandledError(const std::string& text) {
    const std::string title = impl_->formControl != nullptr ? impl_->formControl->Caption : hoved_text::kCaption;
    ::MessageBoxW(impl_->window, Wide(text).c_str(), Wide(title).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace zav
