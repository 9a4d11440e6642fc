globalThis.scriptsJs = 
{
    "3.7-intro": {
        "createdAt": {
            "iso": "2023-11-14T22:13:20Z",
            "secsSinceEpoch": 1700000000
        },
        "exerciseId": 3,
        "exerciseName": "Fractions",
        "scriptCustomName": "intro",
        "scriptId": 7,
        "scriptName": "Halves"
    }
}
;