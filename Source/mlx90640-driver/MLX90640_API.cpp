// Register control and frame acquisition.
#include "mlx90640-driver/MLX90640_API.h"
