/*
 * Supplies the single process-wide budget as a function-local static, built on first use.
 */
#include "host/runtime/UnsentBudget.h"

namespace zelto {

UnsentBudget& UnsentBudget::host() {
    static UnsentBudget budget;
    return budget;
}

} // namespace zelto
