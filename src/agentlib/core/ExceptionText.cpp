#include "agentlib/core/ExceptionText.h"

std::string exceptionText(std::exception_ptr error, const std::string& unknown) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return unknown;
    }
}
