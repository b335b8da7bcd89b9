// The wizard's window in FLTK: one widget per control of the form's model, kept in step with the
// model at every Refresh, and the user's actions handed to the form inside the loop's guard.
//
// The widgets are all direct children of the window, in the order of the model (containers before
// what they hold, so that they are drawn first). The model says where each control is in the
// form's client area and whether it shows, so the widgets need no groups of their own: a control
// that goes back into its tab sheet is simply hidden.
#include "wizard/FltkView.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "packed/Exception.h"
#include "wizard/hovedTexts.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Progress.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
// Last: the X headers define macros (None, Status, Bool) that must not meet the project's headers.
#include <FL/x.H>

namespace zav {

namespace {

// "MS Sans Serif" 8 pt, as near as FLTK's own fonts come.
constexpr Fl_Font kFont = FL_HELVETICA;
constexpr Fl_Font kBoldFont = FL_HELVETICA_BOLD;
constexpr Fl_Fontsize kFontSize = 12;

Fl_Color ToFlColor(uint32_t rgb) {
    return fl_rgb_color(static_cast<uchar>((rgb >> 16) & 0xFF), static_cast<uchar>((rgb >> 8) & 0xFF),
                        static_cast<uchar>(rgb & 0xFF));
}

// A label: its text exactly as the model has it, inside its own rectangle. FLTK's own label
// drawing would read a leading or trailing '@' as a symbol, and server texts (an address with a
// user name) may hold one; so the text is drawn here with symbols off. The box clears the
// rectangle, so that a shorter text leaves nothing of a longer one behind.
class TextLabel : public Fl_Box {
public:
    TextLabel(int x, int y, int w, int h) : Fl_Box(x, y, w, h) { box(FL_FLAT_BOX); }

    // Mouse presses and releases go to `handler` (with FL_PUSH or FL_RELEASE) when one is set.
    std::function<void(int)> MouseHandler;

    int handle(int event) override {
        if (MouseHandler && (event == FL_PUSH || event == FL_RELEASE || event == FL_DRAG)) {
            if (event != FL_DRAG) MouseHandler(event);
            return 1;  // taking FL_PUSH makes FLTK send the release here too
        }
        return Fl_Box::handle(event);
    }

protected:
    void draw() override {
        draw_box();
        const char* text = label();
        if (text == nullptr || *text == '\0') return;
        fl_push_clip(x(), y(), w(), h());
        fl_font(labelfont(), labelsize());
        fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
        fl_draw(text, x(), y(), w(), h(), align(), nullptr, 0);
        fl_pop_clip();
    }
};

// A group box: an engraved frame whose top line runs through the middle of the caption, which
// stands at the top left on the window's background. It clears nothing else, so the controls
// inside it (drawn after it) stay.
class GroupFrame : public Fl_Box {
public:
    GroupFrame(int x, int y, int w, int h) : Fl_Box(x, y, w, h) { box(FL_NO_BOX); }

protected:
    void draw() override {
        fl_font(labelfont(), labelsize());
        const int lineTop = y() + fl_height() / 2;
        fl_draw_box(FL_ENGRAVED_FRAME, x(), lineTop, w(), h() - (lineTop - y()), color());
        const char* text = label();
        if (text == nullptr || *text == '\0') return;
        int textW = 0, textH = 0;
        fl_measure(text, textW, textH, 0);
        const int textX = x() + 8;
        fl_color(color());
        fl_rectf(textX - 2, y(), textW + 4, fl_height());
        fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
        fl_draw(text, textX, y(), textW, fl_height(), FL_ALIGN_LEFT | FL_ALIGN_INSIDE, nullptr, 0);
    }
};

// A bevel of the "top line" shape: a dark line with a light one under it.
class BevelLine : public Fl_Box {
public:
    BevelLine(int x, int y, int w, int h) : Fl_Box(x, y, w, h) { box(FL_NO_BOX); }

protected:
    void draw() override {
        fl_color(FL_DARK3);
        fl_xyline(x(), y(), x() + w() - 1);
        fl_color(FL_LIGHT3);
        fl_xyline(x(), y() + 1, x() + w() - 1);
    }
};

// The form's default button: Enter presses it wherever the focus is, the edit box included (a
// one-line Fl_Input leaves Enter to the shortcuts when it has no Enter callback of its own). It
// has the dark outline that marks the default button. FLTK offers shortcuts only to active,
// visible widgets, so a disabled button is never pressed this way.
class DefaultButton : public Fl_Button {
public:
    DefaultButton(int x, int y, int w, int h) : Fl_Button(x, y, w, h) {}

    int handle(int event) override {
        if (event == FL_SHORTCUT && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
            simulate_key_action();
            do_callback();
            return 1;
        }
        return Fl_Button::handle(event);
    }

protected:
    void draw() override {
        Fl_Button::draw();
        fl_color(active_r() ? FL_FOREGROUND_COLOR : fl_inactive(FL_FOREGROUND_COLOR));
        fl_rect(x(), y(), w(), h());
    }
};

TMouseButton MouseButtonOf(int flButton) {
    switch (flButton) {
        case FL_RIGHT_MOUSE:
            return TMouseButton::Right;
        case FL_MIDDLE_MOUSE:
            return TMouseButton::Middle;
        default:
            return TMouseButton::Left;
    }
}

// Whether the control takes input: it and every parent up to the form are enabled.
bool EnabledThroughParents(const TControl& control) {
    for (const TControl* c = &control; c != nullptr; c = c->Parent()) {
        if (!c->Enabled) return false;
        if (c->Kind == ControlKind::Form) break;
    }
    return true;
}

}  // namespace

bool WindowAvailable() {
    const char* display = std::getenv("DISPLAY");
    if (std::getenv("ZAV_NO_GUI") != nullptr || display == nullptr || *display == '\0') return false;
    if (fl_display != nullptr) return true;
    // FLTK ends the program when it cannot open the display itself, so it is opened here and
    // handed over; a display that does not open means no window.
    Display* opened = XOpenDisplay(nullptr);
    if (opened == nullptr) return false;
    fl_open_display(opened);
    return true;
}

struct TFltkView::Impl {
    // One control of the model and its widget (owned by the window).
    struct Item {
        TControl* control;
        Fl_Widget* widget;
    };

    Impl(TFltkView& view, TMessageLoop& loop) : view(view), loop(loop) {}

    // Runs a handler of the form the way the loop runs every event, then shows what it changed.
    void Event(const std::function<void()>& event) {
        loop.Guard(event);
        view.Refresh();
    }

    Fl_Widget* Create(TControl& control);
    void Sync(const Item& item);
    Item* Find(const Fl_Widget* widget);
    Item* Find(const std::string& name);

    static void OnButton(Fl_Widget* widget, void* data);
    static void OnEdit(Fl_Widget* widget, void* data);
    static void OnWindow(Fl_Widget* widget, void* data);

    TFltkView& view;
    TMessageLoop& loop;
    TInternettsjekk* form = nullptr;
    TControl* formControl = nullptr;
    std::unique_ptr<Fl_Double_Window> window;
    std::vector<Item> items;
};

Fl_Widget* TFltkView::Impl::Create(TControl& control) {
    const int x = control.AbsoluteLeft(), y = control.AbsoluteTop(), w = control.Width, h = control.Height;
    Fl_Widget* widget = nullptr;
    switch (control.Kind) {
        case ControlKind::Form:
        case ControlKind::PageControl:
        case ControlKind::TabSheet:
            return nullptr;  // the window itself, and the store of pages that never shows
        case ControlKind::Panel: {
            auto* panel = new Fl_Group(x, y, w, h);
            panel->end();  // a new group takes the widgets made after it; this one holds none
            panel->box(FL_NO_BOX);  // "no bevel": the window's own background
            widget = panel;
            break;
        }
        case ControlKind::Bevel:
            widget = new BevelLine(x, y, w, h);
            break;
        case ControlKind::Button: {
            Fl_Button* button =
                control.Name == "NesteBtn" ? new DefaultButton(x, y, w, h) : new Fl_Button(x, y, w, h);
            button->callback(OnButton, this);
            widget = button;
            break;
        }
        case ControlKind::Label: {
            auto* label = new TextLabel(x, y, w, h);
            // BetaLabel's text is centred vertically; every other label starts at its top left.
            Fl_Align align = FL_ALIGN_INSIDE | FL_ALIGN_LEFT;
            if (control.Name != "BetaLabel") align |= FL_ALIGN_TOP;
            if (control.WordWrap) align |= FL_ALIGN_WRAP;
            label->align(align);
            if (control.Name == "BetaLabel") {
                label->MouseHandler = [this, label](int event) {
                    const TMouseButton button = MouseButtonOf(Fl::event_button());
                    const bool ctrl = Fl::event_state(FL_CTRL) != 0;
                    if (event == FL_PUSH) {
                        Event([&] { form->BetaLabelMouseDown(button, ctrl); });
                    } else {
                        const int relX = Fl::event_x() - label->x(), relY = Fl::event_y() - label->y();
                        Event([&] { form->BetaLabelMouseUp(button, ctrl, relX, relY); });
                    }
                };
            }
            widget = label;
            break;
        }
        case ControlKind::Edit: {
            auto* input = new Fl_Input(x, y, w, h);
            input->textfont(kFont);
            input->textsize(kFontSize);
            input->when(FL_WHEN_CHANGED);
            input->callback(OnEdit, this);
            widget = input;
            break;
        }
        case ControlKind::GroupBox:
            widget = new GroupFrame(x, y, w, h);
            break;
        case ControlKind::ProgressBar: {
            auto* progress = new Fl_Progress(x, y, w, h);
            progress->minimum(0);
            progress->maximum(100);
            progress->selection_color(FL_DARK_BLUE);
            widget = progress;
            break;
        }
    }
    widget->labelfont(kFont);
    widget->labelsize(kFontSize);
    return widget;
}

void TFltkView::Impl::Sync(const Item& item) {
    const TControl& c = *item.control;
    Fl_Widget& w = *item.widget;

    const int x = c.AbsoluteLeft(), y = c.AbsoluteTop();
    if (w.x() != x || w.y() != y || w.w() != c.Width || w.h() != c.Height) {
        w.resize(x, y, c.Width, c.Height);
        window->redraw();  // the old place must be drawn over too
    }
    if (c.Kind != ControlKind::Edit && c.Kind != ControlKind::ProgressBar) {
        const char* shown = w.label();
        if (c.Caption != (shown != nullptr ? shown : "")) {
            w.copy_label(c.Caption.c_str());  // the view owns its copy of the text
            w.redraw();
        }
    }
    const Fl_Color color = ToFlColor(c.FontColor);
    const Fl_Font font = c.Bold ? kBoldFont : kFont;
    if (w.labelcolor() != color || w.labelfont() != font) {
        w.labelcolor(color);
        w.labelfont(font);
        w.redraw();
    }
    if (c.Kind == ControlKind::Edit) {
        auto& input = static_cast<Fl_Input&>(w);
        if (input.textcolor() != color) {
            input.textcolor(color);
            input.redraw();
        }
        // Only a real change is written back: setting the value moves the insertion point.
        if (c.Caption != input.value()) input.value(c.Caption.c_str());
    } else if (c.Kind == ControlKind::ProgressBar) {
        auto& progress = static_cast<Fl_Progress&>(w);
        if (progress.value() != static_cast<float>(c.Position)) progress.value(static_cast<float>(c.Position));
    }
    const bool enabled = EnabledThroughParents(c);
    if (enabled && !w.active()) {
        w.activate();
    } else if (!enabled && w.active()) {
        w.deactivate();
    }
    // Last, so that a control appears with its new text and place.
    if (c.Showing() && !w.visible()) {
        w.show();
    } else if (!c.Showing() && w.visible()) {
        w.hide();
    }
}

TFltkView::Impl::Item* TFltkView::Impl::Find(const Fl_Widget* widget) {
    for (Item& item : items) {
        if (item.widget == widget) return &item;
    }
    return nullptr;
}

TFltkView::Impl::Item* TFltkView::Impl::Find(const std::string& name) {
    for (Item& item : items) {
        if (item.control->Name == name) return &item;
    }
    return nullptr;
}

void TFltkView::Impl::OnButton(Fl_Widget* widget, void* data) {
    auto* impl = static_cast<Impl*>(data);
    Item* item = impl->Find(widget);
    // A press reaches the form only while the model has the button enabled and on screen.
    if (item == nullptr || !item->control->Showing() || !EnabledThroughParents(*item->control)) return;
    TInternettsjekk& form = *impl->form;
    const std::string& name = item->control->Name;
    if (name == "NesteBtn") {
        impl->Event([&] { form.NesteBtnClick(); });
    } else if (name == "TilbakeBtn") {
        impl->Event([&] { form.TilbakeBtnClick(); });
    } else if (name == "AvbrytBtn") {
        impl->Event([&] { form.AvbrytBtnClick(); });
    }
}

void TFltkView::Impl::OnEdit(Fl_Widget* widget, void* data) {
    auto* impl = static_cast<Impl*>(data);
    if (Item* item = impl->Find(widget)) item->control->Caption = static_cast<Fl_Input*>(widget)->value();
}

void TFltkView::Impl::OnWindow(Fl_Widget*, void* data) {
    // The window's close button and Escape: FLTK would hide the window; the form decides instead.
    auto* impl = static_cast<Impl*>(data);
    impl->Event([impl] { impl->form->Close(); });
}

TFltkView::TFltkView(TMessageLoop& loop) : impl_(std::make_unique<Impl>(*this, loop)), loop_(loop) {}

TFltkView::~TFltkView() = default;

void TFltkView::Attach(TInternettsjekk& form) {
    impl_->form = &form;
    for (const auto& control : form.Controls().All()) {
        if (control->Kind == ControlKind::Form) {
            impl_->formControl = control.get();
            break;
        }
    }
    if (impl_->formControl == nullptr) throw Exception("Skjemaet mangler i kontrollene");
    const TControl& formControl = *impl_->formControl;

    impl_->window = std::make_unique<Fl_Double_Window>(formControl.Width, formControl.Height);
    Fl_Double_Window& window = *impl_->window;
    window.copy_label(formControl.Caption.c_str());
    window.labelfont(kFont);
    window.labelsize(kFontSize);
    window.xclass("zavinst");
    window.callback(Impl::OnWindow, impl_.get());
    for (const auto& control : form.Controls().All()) {
        if (Fl_Widget* widget = impl_->Create(*control)) impl_->items.push_back({control.get(), widget});
    }
    window.end();
    // A dialog border: the client area keeps the form's size.
    window.resizable(nullptr);
    window.size_range(formControl.Width, formControl.Height, formControl.Width, formControl.Height);
    Refresh();

    // Threads may now wake FLTK's wait: the engine posts its notifications from its own thread.
    // The first lock sets FLTK's thread support up; the main thread holds it outside the wait.
    Fl::lock();
    loop_.WaitHook = [](double seconds) { Fl::wait(seconds); };
    loop_.WakeHook = [] { Fl::awake(); };
}

void TFltkView::Show() {
    Fl_Double_Window& window = *impl_->window;
    int sx = 0, sy = 0, sw = 0, sh = 0;
    Fl::screen_xywh(sx, sy, sw, sh, 0);
    window.position(sx + (sw - window.w()) / 2, sy + (sh - window.h()) / 2);
    window.show();
}

void TFltkView::Refresh() {
    if (!impl_->window) return;
    const std::string& caption = impl_->formControl->Caption;
    const char* title = impl_->window->label();
    if (caption != (title != nullptr ? title : "")) impl_->window->copy_label(caption.c_str());
    for (const Impl::Item& item : impl_->items) impl_->Sync(item);
}

void TFltkView::PageShown(int) {
    // The form has moved the page's controls onto itself and refreshed; nothing else changes.
    Refresh();
}

platform::MessageAnswer TFltkView::MessageBox(const std::string& title, const std::string& text,
                                              platform::MessageButtons buttons) {
    // The platform's box is FLTK's too, on the display connection the window already uses.
    return platform::ShowMessageBox(title, text, buttons);
}

void TFltkView::SetCursor(TCursor cursor) {
    // FLTK has no arrow with an hourglass: the plain busy cursor stands in for it.
    if (impl_->window) impl_->window->cursor(cursor == TCursor::AppStart ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
}

void TFltkView::FocusControl(TControl& control) {
    // The form may ask for the focus before it refreshes (a page's controls have just been moved
    // onto it), and FLTK gives no focus to a hidden widget: bring the widgets up to date first.
    Refresh();
    if (Impl::Item* item = impl_->Find(control.Name)) item->widget->take_focus();
}

void TFltkView::FormClosed() {
    if (impl_->window) impl_->window->hide();
    loop_.Quit();
}

void TFltkView::UnhandledError(const std::string& text) {
    const std::string title = impl_->formControl != nullptr ? impl_->formControl->Caption : hoved_text::kCaption;
    MessageBox(title, text, platform::MessageButtons::Ok);
}

}  // namespace zav
