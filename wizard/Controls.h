#pragma once
// The wizard's control model: every control of the form with its name, kind, parent, caption,
// enabled and visible state, position, font colour and tab order. The form's logic drives it;
// a view (a window, or the headless view of tests and scripts) shows it and feeds the user's
// actions back to the form.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zav {

enum class ControlKind { Form, Panel, Bevel, Button, PageControl, TabSheet, Label, Edit, GroupBox, ProgressBar };

// Font colours the form uses.
inline constexpr uint32_t kColorWindowText = 0x000000;
inline constexpr uint32_t kColorRed = 0xFF0000;  // 0xRRGGBB

class TControl {
public:
    TControl(std::string name, ControlKind kind, int left, int top, int width, int height)
        : Name(std::move(name)), Kind(kind), Left(left), Top(top), Width(width), Height(height) {}

    const std::string Name;
    const ControlKind Kind;
    std::string Caption;  // the text shown; an edit box's text
    bool Enabled = true;
    bool Visible = true;
    int Left, Top, Width, Height;  // relative to the parent's client area
    uint32_t FontColor = kColorWindowText;
    bool Bold = false;
    bool WordWrap = false;
    int TabOrder = 0;
    int Position = 0;  // a progress bar's position, 0 to 100

    TControl* Parent() const { return parent_; }
    // The direct children in the order they were parented (the order MoveControls walks).
    const std::vector<TControl*>& Children() const { return children_; }
    // Gives the control a new parent: it becomes that parent's last child.
    void SetParent(TControl* parent);
    // Whether the control is on screen: it and every parent up to the form are visible.
    bool Showing() const;
    // Its position in the form's client area.
    int AbsoluteLeft() const;
    int AbsoluteTop() const;

private:
    TControl* parent_ = nullptr;
    std::vector<TControl*> children_;
};

// The controls of one form: owns them, finds them by name.
class TControlSet {
public:
    TControl& Add(const std::string& name, ControlKind kind, TControl* parent, int left, int top, int width,
                  int height, const std::string& caption = "");
    // The control `name`; null when there is none.
    TControl* Find(const std::string& name) const;
    const std::vector<std::unique_ptr<TControl>>& All() const { return controls_; }

private:
    std::vector<std::unique_ptr<TControl>> controls_;
};

}  // namespace zav
