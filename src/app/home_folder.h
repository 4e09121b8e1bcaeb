#pragma once
// The user's home folder: HOME when it is set and not empty, else the home folder the user
// database gives for the current user, else "/".
#include <QString>

namespace velm {

QString home_folder();

}  // namespace velm
