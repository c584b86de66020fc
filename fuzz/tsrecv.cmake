# zivida-tsrecv's checker and decoders on arbitrary connection bytes.
zivida_fuzz(tsrecv zivida_tsrecv_lib)
