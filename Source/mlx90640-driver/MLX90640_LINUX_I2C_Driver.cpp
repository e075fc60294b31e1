// Linux i2c-dev transport.
#include "mlx90640-driver/MLX90640_I2C_Driver.h"
