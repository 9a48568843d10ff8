# benchtalk-serve itself: its options.
benchtalk_add_test(serve_options_test SOURCES serve_options_test.cpp LIBS serve_program)
