#include "core/OSTools.h"
