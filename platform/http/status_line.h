// The status line of a reply and the "Date" value, as a server writes them.
#pragma once

#include <string>

namespace platform::http {

// Appends "HTTP/1.1 404 Not Found\r\n"; unknown codes read "status code 599", as in Go.
void append_status_line(std::string& out, unsigned status);

// The current time in the form of the "Date" header, refreshed once a second.
std::string_view http_date();

}  // namespace platform::http
