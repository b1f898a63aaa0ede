// The head of an HTTP request as the station's server reads it: any bytes are taken or refused
// with a status, never a crash; what is taken holds what the server relies on (a path in
// origin form, no line break or NUL in a field, one body length at most, no transfer coding).
#include "FuzzSupport.h"
#include "web/HttpMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray head(reinterpret_cast<const char*>(data), qsizetype(size));
    HttpRequest request;
    const int status = parseHttpHead(head, request, 100);
    FUZZ_CHECK(status == 0 || status == 400 || status == 431 || status == 501 || status == 505);
    if (status != 0)
        return 0;
    FUZZ_CHECK(request.path.startsWith(QLatin1Char('/')));
    FUZZ_CHECK(!request.target.contains('\r') && !request.target.contains('\n') &&
               !request.target.contains(' ') && !request.target.contains('\0'));
    FUZZ_CHECK(request.headers.size() <= 100);
    FUZZ_CHECK(request.contentLength >= 0);
    FUZZ_CHECK(!request.hasHeader("transfer-encoding"));
    for (const auto& field : request.headers) {
        FUZZ_CHECK(!field.first.isEmpty());
        FUZZ_CHECK(!field.second.contains('\r') && !field.second.contains('\n') &&
                   !field.second.contains('\0'));
    }
    return 0;
}
