# App opens libmv_blake3.so at run time (it is not linked); building App's logic
# builds it too, so App and every test that uses the binding find it in lib/.
add_dependencies(mv_app_logic mv_blake3)
# The binding also looks in the install's library folder from an executable in bin/.
target_compile_definitions(mv_app_logic PRIVATE MV_PRIVATE_LIBDIR="${MV_PRIVATE_LIBDIR}")
