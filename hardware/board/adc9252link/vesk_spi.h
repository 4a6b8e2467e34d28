// vesk_spi: the SPI layer of the board's eight AD9252 ADCs (bus 32766,
// chip selects 0 to 7) and two clock chips (bus 32765, chip selects 0 and
// 1), exported by the Adc9252Link package's shared object.  Each group of
// devices is opened and set up once (mode, most significant bit first,
// maximum speed) by the first call that needs it.  Every function returns 0
// for success and -1 for failure; refusals and failures are printed.
//
// An ADC transfer starts with the chip's 16-bit instruction: read bit,
// byte count - 1 (1 to 3 bytes) and the 13-bit register address.
#pragma once

extern "C" {

int vesk_spi_open_adcs(void);
int vesk_spi_open_clks(void);
int vesk_spi_close_adcs(void);
// Writes `count` bytes to the registers from `address` down.
int vesk_spi_adc_write(int chip, int address, int count, const unsigned char* data);
// Reads `count` bytes from the registers from `address` down.
int vesk_spi_adc_read(int chip, int address, int count, unsigned char* data);
// The same for the channels of `channel_mask` (bits 0-7 the data channels,
// bits 8 and 9 the clock outputs); with `transfer` set, the write also
// sets the transfer bit and waits until the chip clears it.
int vesk_spi_adc_write_adc_func(int chip, int address, int channel_mask, int transfer, int count,
                                const unsigned char* data);
int vesk_spi_adc_read_adc_func(int chip, int address, int channel_mask, int count, unsigned char* data);
// Sends a 32-bit word to clock chip 0 or 1.
int vesk_spi_clk_write(int chip, unsigned int word);
// Writes the initialisation table to both clock chips.
int vesk_spi_clk_init(void);
// Soft-resets every ADC and waits until each reports its reset done.
int vesk_spi_adc_reset(void);

}
