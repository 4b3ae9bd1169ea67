#pragma once
// What the mail layer's units share about GMime: one initialisation, one lock,
// and owning handles for its reference-counted objects. Internal to the layer.

#include <glib-object.h>
#include <gmime/gmime.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mail::detail {

// Initialises GMime once for the process; safe to call from any thread.
void EnsureGMime();

// Held around every use of GMime: parses and compositions run one at a time, so
// no global state of the library is ever touched by two threads together.
std::mutex& GMimeLock();

struct GObjectUnref {
  void operator()(gpointer object) const { if (object) g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeDeleter>;

// Text of a header as it may be read inside the programs: folding removed,
// blanks trimmed at both ends, and bytes that are not UTF-8 read as Windows-1252.
std::string UnfoldHeader(std::string_view raw);

// Every mailbox of a parsed address list, groups opened up, in order.
void CollectMailboxes(InternetAddressList* list, std::vector<InternetAddressMailbox*>& out);

// Every line end (CR LF, lone LF, lone CR) as CR LF.
std::string WithCrLf(std::string_view text);

// Bytes in a declared charset (empty for none) as UTF-8. Text that is not valid in
// its charset, or has none and is not UTF-8, is read as Windows-1252.
std::string CharsetToUtf8(std::string_view bytes, const char* charset);

}  // namespace platform::mail::detail
