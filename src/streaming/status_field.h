#pragma once
// How the RTSP group's one-line status field shows a state: from the start of its text, with the
// whole text as its tooltip, and a failure in the kit's failure colours of the window's look.
#include <QString>

class QLineEdit;

namespace velm {

// Shows `text` in `field` (nothing when the field is absent). A text longer than the field is
// shown from its beginning and cut at its end; `whole` (or, when empty, `text`) becomes the
// tooltip, so a message cut to fit can still be read in full. `failed` sets the field's
// kFailedProperty (window/styles.h), to which its sheet keys the failure colours.
void show_status_field(QLineEdit* field, const QString& text, bool failed = false, const QString& whole = QString());

}  // namespace velm
