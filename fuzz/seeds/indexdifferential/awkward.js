globalThis.scriptsJs = 
{
    "12.5-\u00e4\"q\\\u001f": {
        "createdAt": {
            "iso": "1969-12-31T23:59:59Z",
            "secsSinceEpoch": -1
        },
        "exerciseId": 2147483647,
        "exerciseName": "日本語 \ud83d\ude00 \t\/",
        "scriptCustomName": "",
        "scriptId": 5,
        "scriptName": "Ünïcödé €"
    },
    "m2":{"scriptName":"b","scriptId":1,"exerciseName":"a","exerciseId":1,"createdAt":{"secsSinceEpoch":253402300800}},
    "m3" : { "createdAt" : { "secsSinceEpoch" : 0 , "iso" : 7 } , "exerciseId" : 1 , "exerciseName" : "a" , "scriptId" : 1.0 , "scriptName" : "b" }
}
;