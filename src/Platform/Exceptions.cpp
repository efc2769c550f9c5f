#include <replidex/Platform/Exceptions.h>

namespace replidex {

void Abort() { throw EAbort(); }

}  // namespace replidex
