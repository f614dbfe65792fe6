#include "platform/shims.h"

// A port with a way to show messages plugs it in here; this one shows nothing.
long ShowMessage(long, LPCSTR, LPCSTR, UINT) { return 0; }
