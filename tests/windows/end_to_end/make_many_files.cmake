# cmake -DDIRECTORY=dir -DFOLDERS=n -DFILES=m -P make_many_files.cmake
# Writes m small text files into each of n package folders below DIRECTORY (p00\m00.txt, ...),
# every one with contents of its own: a tree shaped like a Python or Node application.
file(MAKE_DIRECTORY "${DIRECTORY}")
math(EXPR last_folder "${FOLDERS} - 1")
math(EXPR last_file "${FILES} - 1")
foreach(folder RANGE ${last_folder})
    if(folder LESS 10)
        set(folder "0${folder}")
    endif()
    foreach(index RANGE ${last_file})
        if(index LESS 10)
            set(index "0${index}")
        endif()
        string(REPEAT "def function_${folder}_${index}(value):\n    return value * ${index} + ${folder}\n" 12 contents)
        file(WRITE "${DIRECTORY}/p${folder}/m${index}.txt" "${contents}")
    endforeach()
endforeach()
