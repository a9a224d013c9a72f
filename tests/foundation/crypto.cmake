# Helpers, curve table, EMSA-PKCS1-v1_5 and MW_Security. Some tests compare with
# the openssl command line tool.
find_program(KELVANOR_OPENSSL_CLI openssl REQUIRED)

foreach(t helpers ec_params security pkcs1 logging)
  kelvanor_add_test(NAME foundation_crypto_${t}_test LABELS foundation
    SOURCES crypto_${t}_test.cpp LIBS kelvanor_card
    ENV OPENSSL_CLI=${KELVANOR_OPENSSL_CLI})
endforeach()
