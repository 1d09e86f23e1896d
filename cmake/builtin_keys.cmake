# The two image-signing public keys built into the device program. Each must be an RSA-2048
# public key in PEM "PUBLIC KEY" (SubjectPublicKeyInfo) form, 451 characters: the BEGIN line,
# six lines of 64 base64 characters, one of 8, the END line, every line ended by LF. The key
# store writes exactly these bytes (plus a NUL) into its encrypted key files, so any other
# shape would change the files of every switch in the field.

set(IMGMGR_PRODUCTION_KEY "${CMAKE_SOURCE_DIR}/tests/keys/production.pub.pem"
    CACHE FILEPATH "PEM public key (RSA-2048, 451 characters) that production images must verify against")
set(IMGMGR_DEVELOPMENT_KEY "${CMAKE_SOURCE_DIR}/tests/keys/development.pub.pem"
    CACHE FILEPATH "PEM public key (RSA-2048, 451 characters) accepted on developer and low-security switches")

find_program(IMGMGR_OPENSSL_PROGRAM openssl)
mark_as_advanced(IMGMGR_OPENSSL_PROGRAM)

# Reads the key named by the cache variable `option` into `out_var`, or stops the configuration
# naming the file and what is wrong with it.
function(imgmgr_read_public_key option out_var)
  set(path "${${option}}")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "${option}: ${path}: no such file")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  file(READ "${path}" text)
  # file(READ) drops CR characters from text; the bytes show them.
  if(hex MATCHES "^(..)*0d")
    message(FATAL_ERROR "${option}: ${path}: has CR characters; the key text must have LF line ends only")
  endif()
  if(NOT size EQUAL 451)
    message(FATAL_ERROR "${option}: ${path}: ${size} bytes, but a built-in key must be exactly 451 "
                        "(an RSA-2048 public key in PEM \"PUBLIC KEY\" form with 64-character lines and LF line ends)")
  endif()

  set(b64 "[A-Za-z0-9+/]")
  string(REPEAT "${b64}" 64 line64)
  string(REPEAT "${b64}" 6 tail6)
  string(REPEAT "${line64}\n" 6 body)
  # The last line may end in base64 padding for a small public exponent.
  set(shape "^-----BEGIN PUBLIC KEY-----\n${body}${tail6}[A-Za-z0-9+/=][A-Za-z0-9+/=]\n-----END PUBLIC KEY-----\n$")
  if(NOT text MATCHES "${shape}")
    message(FATAL_ERROR "${option}: ${path}: not in the shape of a built-in key: expected the line "
                        "\"-----BEGIN PUBLIC KEY-----\", six lines of 64 base64 characters, one of 8, and the line "
                        "\"-----END PUBLIC KEY-----\", each ended by LF")
  endif()

  # The first 33 bytes of an RSA-2048 SubjectPublicKeyInfo: the rsaEncryption algorithm and a
  # modulus INTEGER of 257 bytes (a zero byte, then 256 bytes with the top bit set). Only the
  # length bytes that depend on the public exponent may vary.
  string(SUBSTRING "${text}" 27 44 prefix)
  if(NOT prefix MATCHES "^MIIB${b64}${b64}ANBgkqhkiG9w0BAQEFAAOCAQ${b64}AMIIB${b64}${b64}KCAQEA$")
    message(FATAL_ERROR "${option}: ${path}: the PEM text does not hold an RSA-2048 public key "
                        "(expected an rsaEncryption SubjectPublicKeyInfo with a 2048-bit modulus)")
  endif()

  # A second opinion where OpenSSL is installed; the configuration does not need it.
  if(IMGMGR_OPENSSL_PROGRAM)
    execute_process(COMMAND "${IMGMGR_OPENSSL_PROGRAM}" pkey -pubin -in "${path}" -noout -text
                    RESULT_VARIABLE rc OUTPUT_VARIABLE described ERROR_VARIABLE problem)
    if(NOT rc EQUAL 0)
      string(STRIP "${problem}" problem)
      message(FATAL_ERROR "${option}: ${path}: OpenSSL cannot read it as a public key: ${problem}")
    endif()
    if(NOT described MATCHES "Public-Key: \\(2048 bit\\)" OR NOT described MATCHES "Modulus:")
      message(FATAL_ERROR "${option}: ${path}: OpenSSL does not read it as an RSA-2048 public key")
    endif()
  endif()

  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The key text as the lines of a C string literal.
function(imgmgr_key_literal text out_var)
  string(REGEX REPLACE "\n" "\\\\n\"\n    \"" literal "${text}")
  string(REGEX REPLACE "\n    \"$" "" literal "${literal}")
  set(${out_var} "\"${literal}" PARENT_SCOPE)
endfunction()

imgmgr_read_public_key(IMGMGR_PRODUCTION_KEY IMGMGR_PRODUCTION_KEY_TEXT)
imgmgr_read_public_key(IMGMGR_DEVELOPMENT_KEY IMGMGR_DEVELOPMENT_KEY_TEXT)
if(IMGMGR_PRODUCTION_KEY_TEXT STREQUAL IMGMGR_DEVELOPMENT_KEY_TEXT)
  message(FATAL_ERROR "IMGMGR_DEVELOPMENT_KEY: ${IMGMGR_DEVELOPMENT_KEY}: the same key as IMGMGR_PRODUCTION_KEY; "
                      "a development key must not verify production images")
endif()

if(CMAKE_CROSSCOMPILING AND IMGMGR_BACKEND STREQUAL "target")
  foreach(kind production development)
    file(READ "${CMAKE_SOURCE_DIR}/tests/keys/${kind}.pub.pem" test_key)
    if(IMGMGR_PRODUCTION_KEY_TEXT STREQUAL test_key OR IMGMGR_DEVELOPMENT_KEY_TEXT STREQUAL test_key)
      message(WARNING "This switch build embeds the test key tests/keys/${kind}.pub.pem, whose private half is in "
                      "the repository: it is not a product build. Set IMGMGR_PRODUCTION_KEY and "
                      "IMGMGR_DEVELOPMENT_KEY to the product's public keys.")
    endif()
  endforeach()
endif()

imgmgr_key_literal("${IMGMGR_PRODUCTION_KEY_TEXT}" IMGMGR_PRODUCTION_KEY_LITERAL)
imgmgr_key_literal("${IMGMGR_DEVELOPMENT_KEY_TEXT}" IMGMGR_DEVELOPMENT_KEY_LITERAL)
set(IMGMGR_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/src/verdict/builtin_keys.h.in" "${IMGMGR_GENERATED_DIR}/verdict/builtin_keys.h"
               @ONLY)
