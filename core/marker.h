// core/marker.h — marker files under /tmp steer what a run does, and any local user can create a
// file there: a marker counts only when it is a regular file owned by root, not a link. Anything
// else at the name counts as absent.
#pragma once

// true when szPath is a regular file owned by root (checked without following a link).
bool OrbaMarkerIsTrusted(const char *szPath);
