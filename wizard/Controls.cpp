/*
 * Implements the control tree of the wizard's model: each control links to its parent, and the
 * parent keeps an ordered list of its children. Visibility and form-relative position come from
 * walking the parents up to the form. The set owns every control and finds one by name.
 */
#include "wizard/Controls.h"

#include <algorithm>

namespace zav {

void TControl::SetParent(TControl* parent) {
    // Detaching from the old parent first keeps a control in at most one child list; giving the
    // same parent again moves it to the end.
    if (parent_ != nullptr) {
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    parent_ = parent;
    if (parent_ != nullptr) parent_->children_.push_back(this);
}

bool TControl::Showing() const {
    for (const TControl* c = this; c != nullptr; c = c->parent_) {
        if (!c->Visible) return false;
        if (c->Kind == ControlKind::Form) return true;
    }
    // The chain ended without reaching a form, so the control is not on screen.
    return false;
}

int TControl::AbsoluteLeft() const {
    int x = 0;
    // The form's own Left is not counted; for example, a label at 8 inside a panel at 16 on the
    // form gives 24.
    for (const TControl* c = this; c != nullptr && c->Kind != ControlKind::Form; c = c->parent_) x += c->Left;
    return x;
}

int TControl::AbsoluteTop() const {
    int y = 0;
    for (const TControl* c = this; c != nullptr && c->Kind != ControlKind::Form; c = c->parent_) y += c->Top;
    return y;
}

TControl& TControlSet::Add(const std::string& name, ControlKind kind, TControl* parent, int left, int top, int width,
                           int height, const std::string& caption) {
    // Each control sits behind a unique_ptr, so its address stays fixed as the vector grows and
    // parent and child pointers stay valid.
    controls_.push_back(std::make_unique<TControl>(name, kind, left, top, width, height));
    TControl& c = *controls_.back();
    c.Caption = caption;
    c.SetParent(parent);
    return c;
}

TControl* TControlSet::Find(const std::string& name) const {
    for (const auto& c : controls_) {
        // With duplicate names, the first one added is found.
        if (c->Name == name) return c.get();
    }
    return nullptr;
}

}  // namespace zav
