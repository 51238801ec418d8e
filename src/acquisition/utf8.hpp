#pragma once

#include "../utf8.hpp"
