#include "internal/zenfa/application.h"
