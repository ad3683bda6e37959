// The status page of the admin endpoint: one self-contained HTML page that polls /status.
#pragma once

constexpr const char *STATUS_PAGE_CONTENT_TYPE = "text/html; charset=utf-8";
// Inline style and script only; the one request the page makes goes to this endpoint.
constexpr const char *STATUS_PAGE_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The page, as served at GET /.
const char *status_page_html();
