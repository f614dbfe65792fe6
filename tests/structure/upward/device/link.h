#pragma once
#include "api/top.h"
